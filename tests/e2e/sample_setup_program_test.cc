// The sample set's setup program run on its own, as the start-up program leaves it: a staging
// directory holding the program, setup.ini and nexorc, and a set (loose files or a container)
// whose setup.ins and product archives it installs below --prefix. The sets here are hostile or
// unusual; none may make it write outside the prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace mxtest {
namespace {

struct Archive {
  std::string name;    // the member name in the set (f_NNNN)
  std::string member;  // the one file it holds
  std::string data;    // its contents (a link's target for a link)
  uint32_t mode;       // its Unix type and permission bits
};

struct Case {
  const char* what;
  bool container;
  std::vector<Archive> archives;
  std::string script;       // setup.ins; P stands for the prefix, O for the outside directory
  int status;
  std::string err;          // the whole of standard error, with P and O replaced
  std::vector<std::string> installed;  // entries below the prefix afterwards, sorted
};

std::string Fill(std::string text, const std::string& prefix, const std::string& outside) {
  for (size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, prefix);
  for (size_t at; (at = text.find("{O}")) != std::string::npos;) text.replace(at, 3, outside);
  return text;
}

std::vector<std::string> Tree(const std::string& root) {
  ProcessResult r = Run({"/usr/bin/find", root, "-mindepth", "1", "-printf", "%P\\n"});
  std::vector<std::string> out;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    out.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SampleSetupProgram, InstallsOnlyBelowThePrefix) {
  const uint32_t kFile = 0100644, kLink = 0120777;
  const std::vector<Case> cases = {
      {"a link, then a file through it",
       false,
       {{"f_0001", "d", "{O}", kLink}, {"f_0002", "x", "escaped\n", kFile}},
       "[Files]\nf_0001=d\nf_0002=d/x\n",
       1,
       "setup-program: will not install d/x through the symbolic link {P}/d\n",
       {"d"}},
      {"a relative link deeper down, then a file through it",
       false,
       {{"f_0001", "d", "../../../outside", kLink}, {"f_0002", "x", "escaped\n", kFile}},
       "[Files]\nf_0001=a/d\nf_0002=a/d/b/x\n",
       1,
       "setup-program: will not install a/d/b/x through the symbolic link {P}/a/d\n",
       {"a", "a/d"}},
      {"a link whose target comes later is installed as it is",
       false,
       {{"f_0001", "libx.so", "libx.so.1", kLink}, {"f_0002", "libx.so.1", "library\n", kFile}},
       "[Files]\nf_0001=lib/libx.so\nf_0002=lib/libx.so.1\n",
       0,
       "",
       {"lib", "lib/libx.so", "lib/libx.so.1"}},
      {"a parent path", false, {{"f_0001", "x", "1", kFile}}, "[Files]\nf_0001=../x\n", 1,
       "setup-program: setup.ins line 2 is not \"f_NNNN=relative/path\": f_0001=../x\n", {}},
      {"an absolute path", false, {{"f_0001", "x", "1", kFile}}, "[Files]\nf_0001={O}/x\n", 1,
       "setup-program: setup.ins line 2 is not \"f_NNNN=relative/path\": f_0001={O}/x\n", {}},
      // Members are looked up without regard to case; the copy carries the stored name.
      {"a container member stored in other letter case",
       true,
       {{"F_0001", "hello.txt", "hello\n", kFile}},
       "[Files]\nf_0001=doc/hello.txt\n",
       0,
       "",
       {"doc", "doc/hello.txt"}},
  };
  const std::string stub = std::string("program ") + "BIGF" + "ILE:" + "patchpatchpatch" +
                           std::string(1, '\0') + " end";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string root = Physical(t.path());
    const std::string set = root + "/set", stage = root + "/stage", prefix = root + "/p/prefix";
    const std::string outside = root + "/outside";
    MakeDirs(set);
    MakeDirs(stage);
    MakeDirs(prefix);
    MakeDirs(outside);
    for (const Archive& a : c.archives) {
      ZipArchive zip;
      zip.Add(a.member, Fill(a.data, prefix, outside)).UnixMode(a.mode);
      WriteZip(set + "/" + a.name, zip);
    }
    WriteFile(set + "/setup.ins", Fill(c.script, prefix, outside));
    std::string ini = "[source]\npath=" + set + "\n";
    if (c.container) {
      WriteFile(root + "/stub", stub, 0755);
      ProcessResult b = mxtest::Run({BinPath("mkset"), "build", "--no-check", "-o", root + "/setup", "--stub",
                             root + "/stub", set});
      ASSERT_EQ(b.status, 0) << b.err;
      ini = "[source]\npath=" + root + "/setup\nbig=1\noffset=" + std::to_string(stub.size()) + "\n";
    }
    WriteFile(stage + "/setup", ReadFile(BinPath("setup-program")), 0755);
    WriteFile(stage + "/setup.ini", ini);
    WriteFile(stage + "/nexorc",
              "[bootstrap]\nNEXO_TYPES = appbase.rdb\nNEXO_SERVICES = setup_services.rdb");
    ProcessResult r = mxtest::Run({stage + "/setup", "--prefix=" + prefix}, stage);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, Fill(c.err, prefix, outside));
    EXPECT_EQ(Tree(prefix), c.installed);
    EXPECT_EQ(Tree(outside), std::vector<std::string>{});
    EXPECT_EQ(Tree(stage), (std::vector<std::string>{"nexorc", "setup", "setup.ini"}));
  }
}

}  // namespace
}  // namespace mxtest
