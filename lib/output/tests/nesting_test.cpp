// Nesting state machine: implicit opens and closes, markers, search closes,
// pops with "warn", and frames that some styles leave on the stack.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "vyo_private.h"

using tavix::vyo_test::Capture;

namespace {

TEST(Nesting, ImplicitTransitions) {
  // An instance right after another closes the first; an instance at the
  // top level opens its list first; a plain value in a list closes the list.
  Capture c(VYO_STYLE_XML);
  vyo_open_instance_h(c.h, "item");
  vyo_emit_h(c.h, "{:n/%d}", 1);
  // Opening "item" while an instance of it is open closes the first instance before opening the
  // second.
  vyo_open_instance_h(c.h, "item");
  vyo_emit_h(c.h, "{:n/%d}", 2);
  vyo_close_instance_h(c.h, "item");
  // The plain value ends the list that was opened implicitly, so "after" follows the items at the
  // same level.
  vyo_emit_h(c.h, "{:after/%d}", 3);
  EXPECT_EQ(c.finish(), "<item><n>1</n></item><item><n>2</n></item><after>3</after>");

  Capture j(VYO_STYLE_JSON);
  vyo_open_instance_h(j.h, "item");
  vyo_emit_h(j.h, "{:n/%d}", 1);
  vyo_open_instance_h(j.h, "item");
  vyo_emit_h(j.h, "{:n/%d}", 2);
  // Both instances share one array, which the first instance opened implicitly; finish closes the
  // array and the outer object.
  EXPECT_EQ(j.finish(), "{\"item\": [{\"n\":1}, {\"n\":2}]}\n");
}

// Calling close_instance before anything is open returns 0 and only writes a complaint.
TEST(Nesting, CloseInstanceInInitialStateOnlyComplains) {
  Capture c(VYO_STYLE_XML, VYOF_WARN | VYOF_WARN_XML);
  EXPECT_EQ(vyo_close_instance_h(c.h, "x"), 0);
  EXPECT_EQ(c.flush(), "<error><message>vyo_close_instance ignored when called from initial state "
                       "('x')</message></error>\n");
}

TEST(Nesting, MarkerBlocksTransitionAndSearch) {
  Capture c(VYO_STYLE_XML, VYOF_WARN | VYOF_WARN_XML);
  vyo_open_list_h(c.h, "l");
  vyo_open_marker_h(c.h, "m");
  // With a marker on top of the list, opening a container is refused. After the marker closes, the
  // same call succeeds, and once that container closes the stack is empty, so the list does not
  // remain.
  EXPECT_EQ(vyo_open_container_h(c.h, "c"), -1);
  c.flush();
  EXPECT_NE(c.out.find("marker 'm' prevents transition from open_list to open_container"),
            std::string::npos)
      << c.out;
  vyo_close_marker_h(c.h, "m");
  EXPECT_EQ(vyo_open_container_h(c.h, "c"), 0);
  vyo_close_container_h(c.h, "c");
  EXPECT_EQ(c.h->top, 0);
}

TEST(Nesting, SearchCloseByName) {
  {
    Capture c(VYO_STYLE_XML, VYOF_WARN | VYOF_WARN_XML);
    vyo_open_container_h(c.h, "b");
    // A close whose name matches no open frame complains and pops nothing, so the depth stays 1.
    vyo_close_container_h(c.h, "a");
    c.flush();
    EXPECT_NE(c.out.find("vyo_close_container can't find match for 'a'"), std::string::npos)
        << c.out;
    EXPECT_EQ(c.h->top, 1);
  }
  {
    Capture c(VYO_STYLE_XML);
    vyo_open_container_h(c.h, "a");
    vyo_open_container_h(c.h, "b");
    // Closing "a" while "b" is on top closes b first and then a, so both end tags are written in
    // that order.
    vyo_close_container_h(c.h, "a");
    EXPECT_EQ(c.flush(), "<a><b></b></a>");
    EXPECT_EQ(c.h->top, 0);
  }
}

TEST(Nesting, IncorrectCloseAtMarkerPopsNothing) {
  Capture c(VYO_STYLE_XML, VYOF_WARN | VYOF_WARN_XML);
  vyo_open_marker_h(c.h, "m");
  // At a marker, a close with a different name is reported as incorrect, and the marker stays on
  // the stack.
  vyo_close_container_h(c.h, "other");
  c.flush();
  EXPECT_NE(c.out.find("incorrect close: 'other' .vs. 'm'"), std::string::npos) << c.out;
  EXPECT_EQ(c.h->top, 1);
}

TEST(Nesting, MarkerFencesCalledRoutine) {
  Capture c(VYO_STYLE_JSON);
  vyo_open_container_h(c.h, "outer");
  vyo_open_marker_h(c.h, "m");
  vyo_open_container_h(c.h, "inner");
  vyo_open_list_h(c.h, "l");
  // Closing the marker pops every frame opened after it, while outer stays open, so "v" is written
  // into outer after inner.
  vyo_close_marker_h(c.h, "m"); // closes inner and l, keeps outer
  vyo_emit_h(c.h, "{:v/%d}", 1);
  vyo_close_container_h(c.h, "outer");
  EXPECT_EQ(c.finish(), "{\"outer\": {\"inner\": {\"l\": []},\"v\":1}\n}\n");
}

// Sdparams leaves frames on the stack, so 300 instances push more than 256 frames. Finish still
// returns 0, and values come out as name="value" pairs, each followed by a blank.
TEST(Nesting, SdparamsFramesStayAndFinishEnds) {
  Capture c(VYO_STYLE_SDPARAMS);
  for (int i = 0; i < 300; i++) { // past the first stack growth
    vyo_open_instance_h(c.h, "i");
    vyo_emit_h(c.h, "{:v/%d}", i % 10);
    vyo_close_instance_h(c.h, "i");
  }
  EXPECT_GT(c.h->top, 256);
  vyo_open_container_h(c.h, "c");
  vyo_close_container_h(c.h, "c");
  EXPECT_EQ(vyo_finish_h(c.h), 0);
  EXPECT_EQ(c.out.substr(0, 12), "v=\"0\" v=\"1\" ");
}

TEST(Nesting, DtrtClosesWithoutName) {
  Capture c(VYO_STYLE_XML, VYOF_WARN | VYOF_WARN_XML);
  // The "hd" variants record the name at open, so the close needs none; with warnings on, no
  // complaint is written.
  vyo_open_container_hd(c.h, "a");
  vyo_close_container_hd(c.h);
  EXPECT_EQ(c.flush(), "<a></a>");
}

TEST(Nesting, StateNamesPastTheTableAreUnknown) {
  // Index 13 is the last state shown with a name; 14 and 1000 both give "unknown".
  EXPECT_STREQ(tavix::vyo::state_name(13), "finish");
  EXPECT_STREQ(tavix::vyo::state_name(14), "unknown");
  EXPECT_STREQ(tavix::vyo::state_name(1000), "unknown");
}

TEST(Nesting, SetDepthIndentsAsIfOpen) {
  Capture c(VYO_STYLE_XML, VYOF_PRETTY);
  // Depth 2 with PRETTY indents by four spaces, two per level, as if two containers were open.
  vyo_set_depth(c.h, 2);
  vyo_emit_h(c.h, "{:a/%d}", 1);
  EXPECT_EQ(c.flush(), "    <a>1</a>\n");
}

} // namespace
