// Building groups views on configurations written through the object store:
// what ddl_groups_create gives, the precedence of inherited content and the
// views' methods, with the edge cases of view construction.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "ddl_groups.h"
#include "groups_fixture.h"
#include "ppool.h"
#include "schema_client.h"
#include "view_walk.h"

using namespace tavix::testing;
using namespace groupstest;

namespace {

class Build : public GroupsTest {
protected:
  void SetUp() override {
    GroupsTest::SetUp();
    w_ = new GroupsWriter(root_);
  }
  void TearDown() override {
    delete w_;
    GroupsTest::TearDown();
  }
  std::string tree(void *o) {
    std::string out;
    render(w_->db(), o, out);
    return out;
  }
  GroupsWriter *w_ = nullptr;
};

TEST_F(Build, SmokeRootInheritsAGroup) {
  void *g = w_->group("G");
  void *gs = w_->gmake(g, "groups/system");
  w_->gset(gs, "groups/system/host-name", "from-g");
  w_->gset(gs, "groups/system/location", "lab");
  void *gifs = w_->gmake(g, "groups/interfaces");
  void *gi = w_->gmake(gifs, "groups/interfaces/interface", {"<ge-*>"});
  w_->gset(gi, "groups/interfaces/interface/mtu", "9000");
  w_->apply(w_->root(), {"G"});
  void *sys = w_->make(w_->root(), "system");
  w_->set(sys, "system/host-name", "own");
  void *ifs = w_->make(w_->root(), "interfaces");
  void *ge = w_->make(ifs, "interfaces/interface", {"ge-0/0/0"});
  w_->set(ge, "interfaces/interface/description", "uplink");
  w_->make(ifs, "interfaces/interface", {"xe-1"});

  void *v = ddl_groups_create(w_->db(), w_->root(), 272);
  ASSERT_TRUE(is_view(v));
  EXPECT_EQ(tree(v), "system\n"
                     "  host-name own\n"
                     "  location lab\n"
                     "interfaces\n"
                     "  interface\n"
                     "    interface [ge-0/0/0]\n"
                     "      name ge-0/0/0\n"
                     "      mtu 9000\n"
                     "      description uplink\n"
                     "    interface [xe-1]\n"
                     "      name xe-1\n");
  ddl_groups_destroy(w_->db(), v);
}

} // namespace
