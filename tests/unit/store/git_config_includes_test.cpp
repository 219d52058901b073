#include "store/git_config_includes.h"

#include <gtest/gtest.h>

namespace tavrin::store {
namespace {

namespace fs = std::filesystem;

// The files a configuration at /repo/.git/config includes, read as git reads them.
TEST(ConfigIncludes, TheFilesNamedAsGitReadsThem) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<fs::path> included;
  };
  const Case cases[] = {
      {"relative to the file's folder", "[include]\n\tpath = extra.cfg\n", {"/repo/.git/extra.cfg"}},
      {"absolute, names in any case", "[Include]\nPATH=/etc/more.cfg\n", {"/etc/more.cfg"}},
      {"from home", "[include]\n  path = ~/shared.cfg\n", {"/home/me/shared.cfg"}},
      {"whatever the condition",
       "[includeIf \"gitdir:~/work/\"]\n path = ../w.cfg\n[includeIf \"onbranch:x\"]\n path = b.cfg\n",
       {"/repo/.git/../w.cfg", "/repo/.git/b.cfg"}},
      {"quoted, escaped, commented, continued",
       "[include]\n path = \"a b.cfg\" ; why\n path = c\\\"d.cfg # note\n path = e\\\n.cfg\n",
       {"/repo/.git/a b.cfg", "/repo/.git/c\"d.cfg", "/repo/.git/e.cfg"}},
      {"after the header on its line, with CRLF", "[include] path = x.cfg\r\n", {"/repo/.git/x.cfg"}},
      {"sections that are not includes",
       "[core]\n path = no1\n[include \"sub\"]\n path = no2\n[includeIf]\n path = no3\n[includex]\n path = no4\n",
       {}},
      {"comments, empty values and keys without one",
       "# [include]\n; path = no\n[include]\n path =\n path\n other = no.cfg\n",
       {}},
      {"a line git rejects is skipped, the next is read",
       "[include]\n path = \"open\n path = \\q\n = x\n path = ok.cfg\n",
       {"/repo/.git/ok.cfg"}},
      {"back in an include after another section",
       "[user]\n name = n\n[include]\n path = 1.cfg\n[core]\n path = no\n[include]\n path = 2.cfg\n",
       {"/repo/.git/1.cfg", "/repo/.git/2.cfg"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config_includes(c.text, "/repo/.git/config", fs::path("/home/me")), c.included) << c.what;
}

TEST(ConfigIncludes, FromHomeOnlyWhenThereIsOne) {
  EXPECT_EQ(config_includes("[include]\npath = ~/a.cfg\npath = b.cfg\n", "/r/config", std::nullopt),
            std::vector<fs::path>{"/r/b.cfg"});
}

}  // namespace
}  // namespace tavrin::store
