// Whole-program runs of patch sets whose installer archives stage links at names that the patch
// list takes from the installation: a link that leads nowhere inside the staging directory gets
// the copy where it points (by its text, relative or absolute, through staged directories and
// further links), a link that leads out of it is never written through and the run fails with the
// copy message, and a link to a file that exists counts as the set's own file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace {

using mxtest::Exists;
using mxtest::MakeDirs;
using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

// The staged setup program: keeps a copy of the staging directory, links as links.
const char kSetupScript[] =
    "#!/bin/sh\n"
    "mkdir -p \"$MXPATCH_SNAPSHOT\" || exit 90\n"
    "cp -a \"${0%/*}/.\" \"$MXPATCH_SNAPSHOT/\" || exit 91\n"
    "exit 0\n";

const char* const kInstalled[] = {"libfoo.so", "liba.so",  "libcpnxhelper3gcc3.so", "libsub.so",
                                  "libout.so", "librel.so", "libx.so",              "libeo.so"};

std::string Installed(const std::string& name) { return "installed " + name; }

void PutU32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) *s += static_cast<char>(v >> (8 * i));
}

// The container form of the loose set `members` (the start-up program first), written here
// rather than by mkset so that the set holds exactly these archives.
std::string Container(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string program = members.front().second;
  const size_t at = program.find(std::string("BIGF") + "ILE:");
  const std::string digits = std::to_string(program.size());
  program.replace(at + 8, digits.size() + 1, digits + '\0');
  std::string dir;
  PutU32(&dir, 1);
  PutU32(&dir, static_cast<uint32_t>(members.size()));
  std::string data;
  for (const auto& m : members) {
    PutU32(&dir, static_cast<uint32_t>(data.size()));
    PutU32(&dir, static_cast<uint32_t>(m.second.size()));
    dir += m.first + '\0';
    data += m.second;
  }
  return program + dir + data;
}

enum class Form { kLoose, kContainer };

class PatchLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = mxtest::Physical(t_.path());
    install_ = root_ + "/suite";
    outside_ = root_ + "/outside";
    MakeDirs(install_ + "/program");
    MakeDirs(outside_);
    for (const char* f : kInstalled) WriteFile(install_ + "/program/" + f, Installed(f), 0644);
    WriteFile(outside_ + "/existing", "outside file");
  }

  // A patch set whose patch list names `entry`: a first-pass archive with the support library
  // (and `first`), a second-pass archive with the setup program and `second`. Links are
  // stored Unix link members; other members are files.
  struct Member {
    std::string name, data;
    bool link;
  };
  void BuildSet(const std::vector<Member>& first, const std::vector<Member>& second,
                const std::string& entry) {
    auto archive = [](const std::vector<Member>& members, const Member& last) {
      mxtest::ZipArchive zip;
      for (const Member& m : members) zip.Add(m.name, m.data).UnixMode(m.link ? 0120777 : 0100644);
      zip.Add(last.name, last.data).UnixMode(0100755);
      return mxtest::BuildZip(zip);
    };
    const std::string stlport =
        ReadFile(std::string(MX_BIN_DIR) + "/../lib/libstlport_gcc.so");
    loose_ = {{"setup", ReadFile(mxtest::BinPath("setup"))},
              {"f0_001", archive(first, {"libstlport_gcc.so", stlport, false})},
              {"f0_002", archive(second, {"setup", kSetupScript, false})},
              {"patch.inf", "Veltrane 6.0\r\n" + entry + "\r\n"}};
  }

  ProcessResult RunSet(Form form) {
    const std::string dir = root_ + (form == Form::kLoose ? "/loose" : "/cd");
    mxtest::RemoveTree(dir);
    mxtest::RemoveTree(snap_());
    mxtest::RemoveTree(tmp_());
    MakeDirs(dir);
    MakeDirs(tmp_());
    if (form == Form::kLoose) {
      for (const auto& m : loose_) WriteFile(dir + "/" + m.first, m.second, 0755);
    } else {
      WriteFile(dir + "/setup", Container(loose_), 0755);
    }
    ProcessOptions o;
    o.path = dir + "/setup";
    o.argv = {"./setup", "-rsp1", "-patch:" + install_};
    o.cwd = dir;
    o.set["HOME"] = root_;
    o.set["TMP"] = tmp_();
    o.set["MXPATCH_SNAPSHOT"] = snap_();
    o.unset = {"TEMP", "LD_LIBRARY_PATH"};
    o.stdin_bytes = std::string();
    return RunProcess(o);
  }

  std::string snap_() const { return root_ + "/snap"; }
  std::string tmp_() const { return root_ + "/tmp"; }

  TempDir t_;
  std::string root_, install_, outside_;
  std::vector<std::pair<std::string, std::string>> loose_;
};

TEST_F(PatchLinks, ACopyOntoAStagedLinkLandsWhereItPointsInsideOrFails) {
  struct Case {
    const char* what;
    std::vector<Member> first, second;
    std::string entry;
    int status;
    std::string copied_to;  // where the installed file must be in the snapshot ("": nowhere)
  } cases[] = {
      {"a relative link that leads nowhere", {}, {{"libfoo.so", "libfoo.so.real", true}},
       "libfoo.so", 0, "libfoo.so.real"},
      {"a chain of links", {},
       {{"liba.so", "libb.so", true}, {"libb.so", "./libc.so.real", true}}, "liba.so", 0,
       "libc.so.real"},
      // libcpnxhelper.so makes the link pass add libcpnxhelper3gcc3.so pointing to the absolute
      // path of libcpnxhelpergcc3.so.3 in the staging directory, which the set does not hold.
      {"an absolute link that the link pass made", {{"libcpnxhelper.so", "helper", false}}, {},
       "libcpnxhelper3gcc3.so", 0, "libcpnxhelpergcc3.so.3"},
      {"a link into a staged directory", {},
       {{"sub/keep", "kept", false}, {"libsub.so", "sub/../sub/libsub.so.real", true}},
       "libsub.so", 0, "sub/libsub.so.real"},
      {"an absolute link out of the staging directory", {},
       {{"libout.so", root_ + "/outside/libout.so", true}}, "libout.so", 255, ""},
      {"a relative link out of the staging directory", {},
       {{"librel.so", "../../outside/librel.so", true}}, "librel.so", 255, ""},
      {"a link through a staged link to an outside directory", {},
       {{"lnk", root_ + "/outside", true}, {"libx.so", "lnk/libx.so", true}}, "libx.so", 255, ""},
      {"a link to a file that exists outside", {},
       {{"libeo.so", root_ + "/outside/existing", true}}, "libeo.so", 0, ""},
  };
  for (const Case& c : cases) {
    BuildSet(c.first, c.second, c.entry);
    for (Form form : {Form::kLoose, Form::kContainer}) {
      SCOPED_TRACE(std::string(c.what) + (form == Form::kLoose ? ", loose" : ", container"));
      ProcessResult r = RunSet(form);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.status == 0) {
        struct stat st;
        ASSERT_EQ(lstat((snap_() + "/" + c.entry).c_str(), &st), 0)
            << "the setup program did not run\n" << r.err;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the staged link stays a link";
      } else {
        EXPECT_NE(r.err.find("\nerror copying file '" + c.entry + "'\nfrom: " + install_ +
                             "/program\nto: "),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(Exists(snap_())) << "the setup program ran";
      }
      if (!c.copied_to.empty()) {
        const std::string copy = snap_() + "/" + c.copied_to;
        struct stat st;
        if (lstat(copy.c_str(), &st) != 0) {
          ADD_FAILURE() << "nothing copied to " << c.copied_to;
        } else {
          EXPECT_TRUE(S_ISREG(st.st_mode));
          EXPECT_EQ(st.st_mode & 07777, 0700u);
          EXPECT_EQ(ReadFile(copy), Installed(c.entry));
        }
      }
      // Nothing was written outside, and nothing of the run is left.
      EXPECT_EQ(mxtest::Run({"/bin/ls", "-A", outside_}).out, "existing\n");
      EXPECT_EQ(ReadFile(outside_ + "/existing"), "outside file");
      EXPECT_EQ(mxtest::Run({"/bin/ls", "-A", tmp_()}).out, "");
    }
  }
}

}  // namespace
