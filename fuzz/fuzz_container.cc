// The container reader: ArchDirectory_SetArchFile on a program file made of the input, then
// ExtractAll into a scratch directory. A container that asks for volumes that are not there ends
// the process by design; the harness turns that exit into a return (the link wraps exit) so the
// search goes on. Afterwards only plain files may lie in the target, and nothing beside it.
#include <setjmp.h>
#include <sys/stat.h>

#include "container/arch_directory.h"
#include "fuzz/fuzz_util.h"

namespace {

ArchDirectory gDir;
jmp_buf gExitJump;
bool gInTarget = false;

}  // namespace

extern "C" void __real_exit(int status);
extern "C" void __wrap_exit(int status) {
  if (gInTarget) longjmp(gExitJump, 1);
  __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mxfuzz::StartDir();
  mxfuzz::MakeDir(mxfuzz::Scratch() + "/out");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = mxfuzz::Scratch();
  const std::string program = root + "/setup";
  const std::string out = root + "/out";
  mxfuzz::WriteAll(program, data, size);
  if (chdir(out.c_str()) != 0) mxfuzz::Fail("chdir", out);
  ArchDirectory_ResetModule();
  ArchDirectory_Init(&gDir);
  gInTarget = true;
  if (setjmp(gExitJump) == 0) {
    if (ArchDirectory_SetArchFile(&gDir, program.c_str())) ArchDirectory_ExtractAll(&gDir, ".");
  }
  gInTarget = false;
  ArchDirectory_Deinit(&gDir);
  mxfuzz::BackToStart();
  mxfuzz::ExpectOnly(root, {"out", "setup"});
  for (const std::string& name : mxfuzz::Names(out)) {
    struct stat st;
    if (lstat((out + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      mxfuzz::Fail("not a plain file in the target", name);
    }
    unlink((out + "/" + name).c_str());
  }
  return 0;
}
