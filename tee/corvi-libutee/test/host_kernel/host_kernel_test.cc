/*
 * Runs the TEE storage, random, trace and panic calls against a real HostKernel whose files lie in
 * a scratch folder. The fixture installs the kernel for the process, so tests call the TEE_
 * functions and then check the outcome through fresh handles, through the file names in the TA
 * folder or through raw system calls. start_kernel() swaps in a new kernel over the same folders,
 * which stands for the next run of the TA. Code that ends its process or limits its own file size
 * runs in the child of an EXPECT_EXIT, and the parent then looks at what is on disk.
 */
#include "corvi_utee/host_kernel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvi_utee/tee_api.h"
#include "corvi_utee/testing/scripted_kernel.h"
#include "corvi_utee/trace.h"
#include "scratch_dir.h"

namespace corvi_utee {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCreateFlags = 0x407;  // read | write | write-meta | overwrite

// A host kernel on a temporary storage root, installed for the process.
class HostKernelTest : public ::testing::Test {
 protected:
  void SetUp() override { start_kernel(); }
  void TearDown() override { use_.reset(); }

  // A new kernel over the same folders, as the next run of the TA has.
  void start_kernel() {
    // use_ was built on the old kernel, so it has to go before the assignment below destroys that
    // kernel.
    use_.reset();
    kernel_ = std::make_unique<HostKernel>(options());
    use_.emplace(*kernel_);
  }

  // Kernels built from these options share root/ormel, so a later one finds the objects of an
  // earlier one.
  HostKernelOptions options() const {
    return {.storage_root = dir_ + "/root", .ta_name = "ormel", .trace_path = dir_ + "/trace.log"};
  }

  // The id goes with its length, so it may hold zero bytes or be empty; h may be null when no
  // handle is wanted.
  static TEE_Result create(const std::string& id, const std::string& data, uint32_t flags, TEE_ObjectHandle* h) {
    return TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, id.data(), id.size(), flags, nullptr, data.data(),
                                      data.size(), h);
  }
  static TEE_Result open(const std::string& id, uint32_t flags, TEE_ObjectHandle* h) {
    return TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, id.data(), id.size(), flags, h);
  }
  // Reads up to size bytes from the handle's position and cuts the string to the count handed
  // back, so a short or empty result means that the object ended there.
  static std::string read(TEE_ObjectHandle h, size_t size) {
    std::string data(size, '\0');
    size_t count = 0;
    EXPECT_EQ(TEE_ReadObjectData(h, data.data(), data.size(), &count), TEE_SUCCESS);
    data.resize(count);
    return data;
  }
  // The whole object, read through a handle of its own.
  static std::string contents(const std::string& id) {
    TEE_ObjectHandle h = nullptr;
    // Any failed open gives this text, not just a missing object.
    if (open(id, TEE_DATA_FLAG_ACCESS_READ, &h) != TEE_SUCCESS) return "<missing>";
    std::string data = read(h, 64 * 1024);
    TEE_CloseObject(h);
    return data;
  }
  // A directory iterator has no fixed order, hence the sort. It throws when the folder does not
  // exist, so a test must have created an object or the folder first.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kernel_->ta_folder())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Goes past the TEE_ wrappers, which end the process on many of the refusals that the tests want
  // to see as plain results.
  uint32_t raw(uint32_t number, SyscallArgs args) { return kernel_->call(number, args); }
  static uintptr_t value(TEE_ObjectHandle h) { return reinterpret_cast<uintptr_t>(h); }

  // The order of these members matters: dir_ refers to the path scratch_ gives, and destruction
  // runs from the last member to the first, so the kernel is gone before its folder.
  ta_test::ScratchDir scratch_{"corvi-host-kernel"};
  const std::string& dir_ = scratch_.path();
  std::unique_ptr<HostKernel> kernel_;
  std::optional<ScopedKernel> use_;
};

TEST_F(HostKernelTest, WritesAndReadsAtTheHandlePosition) {
  TEE_ObjectHandle h = nullptr;
  ASSERT_EQ(create("key", "", kCreateFlags, &h), TEE_SUCCESS);
  EXPECT_EQ(value(h), 1u);  // handles are small numbers
  // The second write goes on where the first ended: "abc" takes positions 0 to 2 and "de" 3 to 4.
  ASSERT_EQ(TEE_WriteObjectData(h, "abc", 3), TEE_SUCCESS);
  ASSERT_EQ(TEE_WriteObjectData(h, "de", 2), TEE_SUCCESS);
  TEE_CloseObject(h);

  ASSERT_EQ(open("key", TEE_DATA_FLAG_ACCESS_READ, &h), TEE_SUCCESS);
  EXPECT_EQ(read(h, 2), "ab");
  EXPECT_EQ(read(h, 10), "cde");
  // At the end of the object a read still succeeds, with a count of 0.
  EXPECT_EQ(read(h, 10), "");
  TEE_CloseObject(h);

  ASSERT_EQ(open("key", TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE, &h), TEE_SUCCESS);
  // Reads and writes share one position. This read moves it to 1, so the four bytes written next
  // take positions 1 to 4 and only the "a" in front stays.
  EXPECT_EQ(read(h, 1), "a");
  ASSERT_EQ(TEE_WriteObjectData(h, "XYZW", 4), TEE_SUCCESS);  // over the old end
  TEE_CloseObject(h);
  EXPECT_EQ(contents("key"), "aXYZW");
}

TEST_F(HostKernelTest, CreateReplacesOnlyWithOverwrite) {
  TEE_ObjectHandle h = nullptr;
  ASSERT_EQ(create("k", "old", kCreateFlags, &h), TEE_SUCCESS);
  TEE_CloseObject(h);
  ASSERT_EQ(create("k", "new!", kCreateFlags, &h), TEE_SUCCESS);
  TEE_CloseObject(h);
  EXPECT_EQ(contents("k"), "new!");

  // A value that is not null shows that the failed create itself clears h.
  h = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0x77});
  EXPECT_EQ(create("k", "other", kCreateFlags & ~TEE_DATA_FLAG_OVERWRITE, &h), TEE_ERROR_ACCESS_CONFLICT);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(contents("k"), "new!");
  EXPECT_EQ(create("fresh", "1", TEE_DATA_FLAG_ACCESS_READ, nullptr), TEE_SUCCESS);  // no handle wanted
  EXPECT_EQ(contents("fresh"), "1");
  // A short id is stored under "x" and its bytes in hex: "k" is 6b and "fresh" is 66 72 65 73 68.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"x6672657368", "x6b"}));
}

TEST_F(HostKernelTest, FailedReplacementKeepsTheOldObject) {
  TEE_ObjectHandle h = nullptr;
  ASSERT_EQ(create("k", "old", kCreateFlags, &h), TEE_SUCCESS);
  TEE_CloseObject(h);
  const std::string big(4096, 'n');
  // In a child whose files may not grow beyond 16 bytes, both ways of
  // replacing the object fail half-way.
  const auto replace_in_small_files = [&] {
    // Growing a file over the limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored the write fails with an error instead, which the store can report as lack of
    // space. The limit ends with the child.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
    TEE_ObjectHandle w = nullptr;
    const bool create_failed = create("k", big, kCreateFlags, &w) == TEE_ERROR_STORAGE_NO_SPACE;
    // The failed create left w null, so the object is opened again for writing. It holds 3 bytes,
    // and the write from position 0 would make it 4096.
    open("k", TEE_DATA_FLAG_ACCESS_WRITE, &w);
    const bool write_failed = TEE_WriteObjectData(w, big.data(), big.size()) == TEE_ERROR_STORAGE_NO_SPACE;
    ::_exit(create_failed && write_failed ? 0 : 1);
  };
  EXPECT_EXIT(replace_in_small_files(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(contents("k"), "old");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"x6b"});  // no temporary file left
}

TEST_F(HostKernelTest, StrayTemporaryFilesDoNotBlockChanges) {
  // Files of this process id that appear after the first storage call (the
  // one that clears what crashed runs left) are passed over.
  EXPECT_EQ(contents("k"), "<missing>");
  // The open above found nothing and made no folder, so the test makes it before it can place
  // files there.
  fs::create_directories(kernel_->ta_folder());
  std::vector<std::string> stray;
  // The names run from number 0 to 255. The create and the write below have to succeed although
  // these names are taken.
  for (int n = 0; n < 256; ++n) {
    stray.push_back(fmt::format("tmp-{}-{}", ::getpid(), n));
    std::ofstream(kernel_->ta_folder() + "/" + stray.back()) << "partial";
  }
  TEE_ObjectHandle h = nullptr;
  ASSERT_EQ(create("k", "new", kCreateFlags, &h), TEE_SUCCESS);
  EXPECT_EQ(TEE_WriteObjectData(h, "er", 2), TEE_SUCCESS);  // at position 0
  TEE_CloseObject(h);
  // A created object starts at position 0 even with initial data, so "er" replaces "ne" and the
  // "w" of "new" stays.
  EXPECT_EQ(contents("k"), "erw");
  stray.push_back("x6b");
  std::sort(stray.begin(), stray.end());
  // The stray files are still there, since the clean-up belongs to the first storage call and does
  // not run again for later changes.
  EXPECT_EQ(folder_entries(), stray);
}

// What runs that crashed mid-change left is removed when the storage is
// first used, whatever the call; objects stay.
TEST_F(HostKernelTest, TemporaryFilesOfCrashedRunsGoAtFirstUse) {
  // The labels choose both the state of the folder and the first call: "no folder yet" opens an
  // object like "open" does, but with nothing on disk.
  const std::vector<std::string> first_calls = {"open", "create", "no folder yet"};
  for (const std::string& call : first_calls) {
    SCOPED_TRACE(call);
    fs::remove_all(dir_ + "/root");
    if (call != "no folder yet") {
      fs::create_directories(dir_ + "/root/ormel");
      // Two temporary names with differing process ids, and the file of object "k", which the
      // clean-up must leave alone.
      for (const char* name : {"tmp-1-0", "tmp-4242-17", "x6b"}) std::ofstream(dir_ + "/root/ormel/" + name) << "old";
    }
    // The clean-up runs once for a kernel, so each round needs a kernel that has not used its
    // storage yet.
    start_kernel();
    TEE_ObjectHandle h = nullptr;
    if (call == "create") {
      ASSERT_EQ(create("j", "new", kCreateFlags, &h), TEE_SUCCESS);
      TEE_CloseObject(h);
      EXPECT_EQ(folder_entries(), (std::vector<std::string>{"x6a", "x6b"}));
    } else if (call == "open") {
      EXPECT_EQ(contents("k"), "old");
      EXPECT_EQ(folder_entries(), std::vector<std::string>{"x6b"});
    } else {
      EXPECT_EQ(contents("k"), "<missing>");
      // Neither the clean-up nor an open that finds nothing may create the folder.
      EXPECT_FALSE(fs::exists(kernel_->ta_folder()));
    }
  }
}

TEST_F(HostKernelTest, ObjectIdsStayInsideTheTaFolder) {
  // Separators, dot names, an absolute path, zero bytes, the empty id, and lengths on both sides
  // of 100 bytes, where file names change from hex to a digest. The two ids with a zero byte
  // differ only after it, so a name cut at the zero would give them one file.
  const std::vector<std::string> ids = {
      "a/b", "../escape", "..", ".", "/etc/passwd", std::string("a\0b", 3), std::string("a\0c", 3),
      "", std::string(100, 'i'), std::string(101, 'i'), std::string(10240, '/'), std::string(10240, '.') + "x",
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    TEE_ObjectHandle h = nullptr;
    ASSERT_EQ(create(ids[i], "data" + std::to_string(i), kCreateFlags, &h), TEE_SUCCESS) << i;
    TEE_CloseObject(h);
  }
  // Reading starts only after the last create: if two ids shared a file, the earlier one would now
  // show the later one's data.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(contents(ids[i]), "data" + std::to_string(i)) << i;

  // Every file is a plain object file directly in root/ormel.
  size_t files = 0;
  // The walk starts above the storage root, so that a file written outside it is found too. The
  // trace log would lie there as well, so this test must print no trace.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (e.is_directory()) {
      EXPECT_TRUE(e.path() == dir_ + "/root" || e.path() == dir_ + "/root/ormel") << e.path();
      continue;
    }
    ++files;
    EXPECT_EQ(e.path().parent_path(), dir_ + "/root/ormel");
    const std::string name = e.path().filename();
    EXPECT_TRUE((name[0] == 'x' || name[0] == 'h') && name.find_first_not_of("0123456789abcdef", 1) == std::string::npos)
        << name;
  }
  // One file for each id, with no temporary file beside them.
  EXPECT_EQ(files, ids.size());
}

TEST_F(HostKernelTest, MissingObjectsAndOtherStorages) {
  auto h = reinterpret_cast<TEE_ObjectHandle>(uintptr_t{0x77});
  EXPECT_EQ(open("nothing", TEE_DATA_FLAG_ACCESS_READ, &h), TEE_ERROR_ITEM_NOT_FOUND);  // no folder yet
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(create("present", "x", kCreateFlags, nullptr), TEE_SUCCESS);
  EXPECT_EQ(open("nothing", TEE_DATA_FLAG_ACCESS_READ, &h), TEE_ERROR_ITEM_NOT_FOUND);
  // Storage 2 is not the private storage, so an object that exists there is not found here.
  EXPECT_EQ(TEE_OpenPersistentObject(2, "present", 7, TEE_DATA_FLAG_ACCESS_READ, &h), TEE_ERROR_ITEM_NOT_FOUND);
}

TEST_F(HostKernelTest, DeleteRemovesTheObjectAndClosesTheHandle) {
  TEE_ObjectHandle h = nullptr;
  ASSERT_EQ(create("box", "secret", kCreateFlags, &h), TEE_SUCCESS);
  TEE_CloseObject(h);
  // Write-meta is the right a delete asks for; read or write access is not needed.
  ASSERT_EQ(open("box", TEE_DATA_FLAG_ACCESS_WRITE_META, &h), TEE_SUCCESS);
  TEE_CloseAndDeletePersistentObject(h);
  // The raw call shows the refusal as a result, where TEE_CloseObject would panic on it.
  EXPECT_EQ(raw(SYS_OBJECT_CLOSE, {value(h)}), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(open("box", TEE_DATA_FLAG_ACCESS_READ, &h), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(HostKernelTest, HandlesKeepTheirAccessRights) {
  ASSERT_EQ(create("k", "abc", kCreateFlags, nullptr), TEE_SUCCESS);
  TEE_ObjectHandle reader = nullptr, deleter = nullptr;
  ASSERT_EQ(open("k", TEE_DATA_FLAG_ACCESS_READ, &reader), TEE_SUCCESS);
  ASSERT_EQ(open("k", TEE_DATA_FLAG_ACCESS_WRITE_META, &deleter), TEE_SUCCESS);
  uint64_t count = 0;
  char buffer[4];
  const struct {
    const char* name;
    uint32_t number;
    SyscallArgs args;
    uint32_t result;
  } cases[] = {
      {"write without write access", SYS_OBJECT_WRITE, {value(reader), uintptr_t(buffer), 1}, TEE_ERROR_ACCESS_DENIED},
      {"delete without write-meta", SYS_STORAGE_DELETE, {value(reader)}, TEE_ERROR_ACCESS_DENIED},
      {"read without read access", SYS_OBJECT_READ, {value(deleter), uintptr_t(buffer), 4, uintptr_t(&count)},
       TEE_ERROR_ACCESS_DENIED},
      {"read on an unknown handle", SYS_OBJECT_READ, {99, uintptr_t(buffer), 4, uintptr_t(&count)},
       TEE_ERROR_BAD_PARAMETERS},
      {"handle beyond 32 bits", SYS_OBJECT_CLOSE, {uintptr_t{1} << 32 | value(reader)}, TEE_ERROR_BAD_PARAMETERS},
      {"unknown system call", 0x300, {}, TEE_ERROR_NOT_SUPPORTED},
  };
  // For the handle beyond 32 bits, the low half is the number of the open reader: a kernel that
  // dropped the upper bits would close it and report success.
  for (const auto& c : cases) EXPECT_EQ(raw(c.number, c.args), c.result) << c.name;
  EXPECT_EQ(contents("k"), "abc");
  // This close would panic if one of the refused calls had closed the handle after all.
  TEE_CloseObject(reader);
  TEE_CloseObject(deleter);
}

TEST_F(HostKernelTest, ObjectsOutliveTheKernelAndTheProcess) {
  // _exit runs no destructors, so the child's object must be on disk by the time create returns,
  // not when its kernel is destroyed.
  EXPECT_EXIT(
      {
        HostKernel own(options());
        ScopedKernel use(own);
        ::_exit(create("from-child", "kept", kCreateFlags, nullptr) == TEE_SUCCESS ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(create("from-parent", "also", kCreateFlags, nullptr), TEE_SUCCESS);

  // The fresh kernel has nothing in memory from the old one, so both objects must come from the
  // folder.
  start_kernel();
  EXPECT_EQ(contents("from-child"), "kept");
  EXPECT_EQ(contents("from-parent"), "also");
}

TEST_F(HostKernelTest, TaFolderIsNamedAfterTheExecutable) {
  // With an empty name the kernel takes that of the running program, so the path below must change
  // when this test binary is renamed.
  const HostKernel by_name({.storage_root = dir_ + "/root", .ta_name = "", .trace_path = ""});
  EXPECT_EQ(by_name.ta_folder(), dir_ + "/root/corvi_utee_host_kernel_test");
  // The name ".." would lead out of the storage root. The constructor accepts it, and the create
  // is then refused as if there were no storage.
  HostKernel bad({.storage_root = dir_ + "/root", .ta_name = "..", .trace_path = ""});
  uint32_t cell = 0;
  EXPECT_EQ(bad.call(SYS_STORAGE_CREATE, StorageCreateCall{1, "a", 1, kCreateFlags, 0, nullptr, 0, &cell}.to_args()),
            TEE_ERROR_STORAGE_NOT_AVAILABLE);
}

TEST_F(HostKernelTest, TraceBytesAreAppendedUnchanged) {
  Trace::_print("[+] TA open session\n");
  Trace::_print("box: {} {:03}\n", "alpha", 7);
  Trace::_print("no newline");
  Trace::_print("");
  Trace::_print("-joined\n");
  // The log is read while the kernel is still alive, so each print must have reached the file by
  // itself. No newline is added, which is why the third and the last text join, and the empty text
  // leaves nothing.
  std::ifstream in(dir_ + "/trace.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[+] TA open session\nbox: alpha 007\nno newline-joined\n");
}

TEST_F(HostKernelTest, RandomBytesDiffer) {
  std::string a(64, '\0'), b(64, '\0');
  TEE_GenerateRandom(a.data(), a.size());
  TEE_GenerateRandom(b.data(), b.size());
  // Two equal draws of 64 bytes, or one of zeros alone, have a chance of about 1 in 2^512, so a
  // failure here is not bad luck.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(64, '\0'));
}

TEST_F(HostKernelTest, ScriptedFailureInFrontOfRealStorage) {
  // From here on the scripted kernel takes the calls, answers those that have a script and hands
  // the others on to kernel_.
  testing::ScriptedKernel scripted(kernel_.get());
  scripted.script(SYS_STORAGE_CREATE, TEE_ERROR_STORAGE_NO_SPACE);
  EXPECT_EQ(create("k", "v", kCreateFlags, nullptr), TEE_ERROR_STORAGE_NO_SPACE);
  // The scripted failure was given without reaching the real storage, so there is no object.
  EXPECT_EQ(contents("k"), "<missing>");
  EXPECT_EQ(create("k", "v", kCreateFlags, nullptr), TEE_SUCCESS);  // the script is used up
  EXPECT_EQ(contents("k"), "v");
  // Both creates are recorded, the scripted one and the one handed on.
  EXPECT_EQ(scripted.calls(SYS_STORAGE_CREATE).size(), 2u);
}

TEST_F(HostKernelTest, PanicEndsTheProcessWithTheCode) {
  // The ^ and $ make the panic line the child's whole error output.
  EXPECT_EXIT(TEE_Panic(0xFFFF0006), ::testing::ExitedWithCode(kPanicExitStatus), "^TEE panic: code 0xffff0006\n$");
}

}  // namespace
}  // namespace corvi_utee
