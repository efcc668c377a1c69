// A small password module for the tests of pam_ostrel. It asks for the
// password through the conversation and accepts the one given as
// "password=<text>". On success it leaves "pam_auth_status" behind, as the
// system's authentication module does, and with "map=<remote>:<local>" it
// turns a login of <remote> into the local template user <local>, keeping the
// remote name in "pam_actual_user".
#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void free_data(pam_handle_t *, void *data, int) {
  std::free(data);
}

} // namespace

extern "C" int pam_sm_authenticate(pam_handle_t *pamh, int, int argc, const char **argv) {
  std::string password, map_from, map_to;
  bool have_password = false;
  for (int i = 0; i < argc; i++) {
    std::string_view a(argv[i]);
    if (a.substr(0, 9) == "password=") {
      password = a.substr(9);
      have_password = true;
    } else if (a.substr(0, 4) == "map=" && a.find(':') != std::string_view::npos) {
      auto colon = a.find(':');
      map_from = a.substr(4, colon - 4);
      map_to = a.substr(colon + 1);
    }
  }
  const char *user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr)
    return PAM_USER_UNKNOWN;
  const char *tok = nullptr;
  if (pam_get_authtok(pamh, PAM_AUTHTOK, &tok, nullptr) != PAM_SUCCESS || tok == nullptr)
    return PAM_AUTH_ERR;
  if (!have_password || password != tok)
    return PAM_AUTH_ERR;
  if (!map_from.empty() && map_from == user) {
    if (pam_set_data(pamh, "pam_actual_user", strdup(user), free_data) != PAM_SUCCESS ||
        pam_set_item(pamh, PAM_USER, map_to.c_str()) != PAM_SUCCESS)
      return PAM_SYSTEM_ERR;
  }
  if (pam_set_data(pamh, "pam_auth_status", strdup("success"), free_data) != PAM_SUCCESS)
    return PAM_SYSTEM_ERR;
  return PAM_SUCCESS;
}

extern "C" int pam_sm_setcred(pam_handle_t *, int, int, const char **) {
  return PAM_SUCCESS;
}
extern "C" int pam_sm_acct_mgmt(pam_handle_t *, int, int, const char **) {
  return PAM_SUCCESS;
}
