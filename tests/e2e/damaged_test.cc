// Whole-program runs of damaged container sets: a single file cut short (an interrupted
// download) is named as incomplete by the run, by `mkset check` and by `mkset list`; a real
// multi-volume set with a volume missing is reported as missing volumes alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace {

using mxtest::MakeDirs;
using mxtest::ProcessOptions;
using mxtest::ProcessResult;
using mxtest::ReadFile;
using mxtest::TempDir;
using mxtest::WriteFile;

const char kMissing[] =
    "\n\nerror: One or more files are missing! Please ensure that all necessary files are "
    "present.\n\n";

std::string Incomplete(const std::string& path, size_t size, size_t need) {
  return path + " is incomplete: " + std::to_string(size) + " bytes of the " +
         std::to_string(need) + " that its directory needs; it may be an interrupted download";
}

std::string NotFound(const std::string& path) { return "\nfile not found '" + path + "'"; }

class DamagedSet : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = mxtest::Physical(t_.path());
    loose_ = root_ + "/loose";
    cd_ = root_ + "/cd";
    tmp_ = root_ + "/tmp";
    for (const std::string& d : {loose_, cd_, tmp_}) MakeDirs(d);
    WriteFile(loose_ + "/setup", ReadFile(mxtest::BinPath("setup")), 0755);
    mxtest::ZipArchive zip;
    zip.Add("setup", ReadFile(mxtest::BinPath("stand-in-setup"))).UnixMode(0100755);
    WriteFile(loose_ + "/f0_001", mxtest::BuildZip(zip));
    // Product data that does not compress, so that a set of several volumes can be cut from it.
    std::string data(2500000, '\0');
    uint32_t x = 12345;
    for (char& c : data) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    mxtest::ZipArchive product;
    product.Add("data.bin", data);
    WriteFile(loose_ + "/f_0001", mxtest::BuildZip(product));
    WriteFile(loose_ + "/setup.ins", "script\n");
  }

  ProcessResult Mkset(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {mxtest::BinPath("mkset")};
    argv.insert(argv.end(), args.begin(), args.end());
    return mxtest::Run(argv);
  }

  // Runs `name` in the set's directory, in console mode, with `extra` arguments.
  ProcessResult RunSet(const std::string& name, const std::vector<std::string>& extra = {}) {
    ProcessOptions o;
    o.path = cd_ + "/" + name;
    o.argv = {"./" + name, "-rsp1"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.cwd = cd_;
    o.set["LD_LIBRARY_PATH"] = ".";
    o.set["TMP"] = tmp_;
    o.unset.push_back("TEMP");
    o.set["MXTEST_SETUP_REPORT"] = root_ + "/report";
    o.stdin_bytes = std::string();
    return RunProcess(o);
  }

  void ExpectTmpEmpty(const std::string& what) {
    EXPECT_EQ(mxtest::Run({"/bin/ls", "-A", tmp_}).out, "") << what;
  }

  TempDir t_;
  std::string root_, loose_, cd_, tmp_;
};

// `truncate -s -1000 setup` of a set built as one file: the missing volumes as before, then one
// line saying what really happened, from the run (with and without -extract), the check and the
// listing.
TEST_F(DamagedSet, ASingleFileCutShortIsNamedIncomplete) {
  const std::string set = cd_ + "/setup";
  ASSERT_EQ(Mkset({"build", "-o", set, loose_}).status, 0);
  ProcessResult whole = RunSet("setup");
  ASSERT_EQ(whole.status, 0) << whole.err;  // the set is sound before the cut

  const size_t need = ReadFile(set).size();
  const size_t size = need - 1000;
  ASSERT_EQ(truncate(set.c_str(), static_cast<off_t>(size)), 0);
  const std::string run_err = NotFound(cd_ + "/setup-000.bin") + NotFound(cd_ + "/setup-001.bin") +
                              kMissing + "error: " + Incomplete(set, size, need) + ".\n";
  MakeDirs(root_ + "/x");
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-extract", root_ + "/x"}}) {
    const std::string what = extra.empty() ? "run" : "-extract";
    ProcessResult r = RunSet("setup", extra);
    ASSERT_TRUE(r.exited) << what;
    EXPECT_EQ(r.status, 255) << what;
    EXPECT_EQ(r.err, run_err) << what;
    ExpectTmpEmpty(what);
  }
  EXPECT_EQ(mxtest::Run({"/bin/ls", "-A", root_ + "/x"}).out, "");

  ProcessResult c = Mkset({"check", set});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find(cd_ + "/setup-000.bin: missing: volume 0 of the 2 that the directory "
                       "implies\n" + cd_ + "/setup-001.bin: missing: volume 1 of the 2 that the "
                       "directory implies\n" + set + ": incomplete: " + std::to_string(size) +
                       " bytes of the " + std::to_string(need) +
                       " that its directory needs; it may be an interrupted download\n"),
            std::string::npos)
      << c.out;

  ProcessResult l = Mkset({"list", set});
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.out.find("volumes:      2\n"), std::string::npos) << l.out;
  EXPECT_EQ(l.err, "mkset: " + set + ": incomplete: " + std::to_string(size) + " bytes of the " +
                       std::to_string(need) +
                       " that its directory needs; it may be an interrupted download\n");
}

// A set built as volumes, started as its first volume, with one volume gone: the volumes that
// are missing and nothing more, whether the missing one is the last of three or the second of
// two; the listing of the first volume stays a plain listing.
TEST_F(DamagedSet, AMultiVolumeSetWithAVolumeMissingKeepsItsMessages) {
  const size_t program = ReadFile(loose_ + "/setup").size();
  struct Case {
    size_t volume_size;
    size_t volumes;
    const char* gone;
  } cases[] = {{program + 1000000, 3, "setup-002.bin"}, {program + 2000000, 2, "setup-001.bin"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gone);
    mxtest::Run({"/bin/rm", "-rf", cd_});
    MakeDirs(cd_);
    ASSERT_EQ(Mkset({"build", "-o", cd_ + "/setup", "--volume-size",
                     std::to_string(c.volume_size), loose_})
                  .status,
              0);
    ASSERT_EQ(mxtest::Run({"/bin/ls", "-A", cd_}).out.size(), c.volumes * 14) << "volume files";
    ASSERT_EQ(unlink((cd_ + "/" + c.gone).c_str()), 0);
    ProcessResult r = RunSet("setup-000.bin");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, NotFound(cd_ + "/" + c.gone) + kMissing);
    ExpectTmpEmpty(c.gone);

    ProcessResult k = Mkset({"check", cd_ + "/setup-000.bin"});
    EXPECT_EQ(k.status, 1);
    EXPECT_NE(k.out.find(cd_ + "/" + c.gone + ": missing: volume"), std::string::npos) << k.out;
    EXPECT_EQ(k.out.find("incomplete"), std::string::npos) << k.out;

    ProcessResult l = Mkset({"list", cd_ + "/setup-000.bin"});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
  }
}

}  // namespace
