// tee-nsrun: runs a command in a private mount namespace whose root is a
// fresh tmpfs holding bind mounts of the host's top-level folders, a fresh
// tmpfs on /tmp, and the extra binds the caller names. System tests use it so
// that the programs' fixed paths ("/tmp/server.sock", "/tee/...") belong to
// one test alone and nothing on the machine is touched.
//
//   tee-nsrun [--bind SRC:DST]... [--chdir DIR] -- COMMAND [ARG]...
//
// As root it only unshares the mount namespace; as another user it first
// makes a user namespace that maps that user to root.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kNewRoot = "/tmp/.tee-nsrun-root";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tee-nsrun: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(125);
}

void write_file(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die(path);
  close(fd);
}

void enter_namespace() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) die("unshare");
    return;
  }
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) die("unshare (user namespace)");
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Makes every missing folder of path (which lies inside the new root's tmpfs).
void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string prefix = path.substr(0, i);
      if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + prefix);
    }
  }
}

// A mount point of the same kind (folder or file) as what is bound onto it.
void make_mount_point(const std::string& path, bool is_dir) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  if (is_dir) {
    make_dirs(path);
  } else {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    close(fd);
  }
}

void bind_fd(int fd, const std::string& target) {
  std::string source = "/proc/self/fd/" + std::to_string(fd);
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    die("bind onto " + target);
}

struct Bind {
  int fd;
  bool is_dir;
  std::string target;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> binds;
  std::string workdir;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") { ++i; break; }
    if (arg == "--bind" && i + 1 < argc) {
      std::string spec = argv[++i];
      auto colon = spec.find(':');
      if (colon == std::string::npos || spec[colon + 1] != '/') {
        std::fprintf(stderr, "tee-nsrun: --bind takes SRC:/ABSOLUTE/DST, not %s\n", spec.c_str());
        return 125;
      }
      binds.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
    } else if (arg == "--chdir" && i + 1 < argc) {
      workdir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tee-nsrun [--bind SRC:DST]... [--chdir DIR] -- COMMAND [ARG]...\n");
      return 125;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "tee-nsrun: no command\n");
    return 125;
  }
  if (workdir.empty()) {
    char cwd[4096];
    workdir = getcwd(cwd, sizeof cwd) ? cwd : "/";
  }

  enter_namespace();
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");

  // The build tree may lie under the host's /tmp too, and with it the
  // programs, preload libraries and files that a command names: its
  // top-level folder there (the one holding this program) stays visible at
  // the same path in the private /tmp.
  int build_tree_fd = -1;
  std::string build_tree;
  if (char* self = realpath("/proc/self/exe", nullptr)) {
    if (std::strncmp(self, "/tmp/", 5) == 0) {
      const char* end = std::strchr(self + 5, '/');
      build_tree.assign(self, end != nullptr ? static_cast<size_t>(end - self) : std::strlen(self));
      build_tree_fd = open(build_tree.c_str(), O_PATH | O_CLOEXEC);
      if (build_tree_fd < 0) die("open " + build_tree);
    }
    std::free(self);
  }

  // Any other command under the host's /tmp would be hidden by the private
  // /tmp: hold it open and execute it by descriptor.
  int command_fd = -1;
  char* real = std::strchr(argv[i], '/') != nullptr ? realpath(argv[i], nullptr) : nullptr;
  if (real != nullptr) {
    const std::string inside = build_tree + "/";
    const bool in_build_tree = !build_tree.empty() && std::strncmp(real, inside.c_str(), inside.size()) == 0;
    if (std::strncmp(real, "/tmp/", 5) == 0 && !in_build_tree) {
      command_fd = open(real, O_PATH | O_CLOEXEC);
      if (command_fd < 0) die(std::string("open ") + argv[i]);
    }
    std::free(real);
  }

  // Hold every source open before /tmp is covered: sources may lie under it.
  std::vector<Bind> held;
  for (auto& [source, target] : binds) {
    int fd = open(source.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) die("open " + source);
    struct stat st{};
    if (fstat(fd, &st) != 0) die("stat " + source);
    held.push_back({fd, S_ISDIR(st.st_mode), target});
  }
  std::vector<Bind> top;
  if (DIR* root = opendir("/")) {
    while (dirent* entry = readdir(root)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "tmp") continue;
      std::string path = "/" + name;
      struct stat st{};
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        top.push_back({-1, false, path});
        continue;
      }
      int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
      if (fd >= 0) top.push_back({fd, S_ISDIR(st.st_mode), path});
    }
    closedir(root);
  }

  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) die("tmpfs on /tmp");
  if (mkdir(kNewRoot, 0755) != 0) die("mkdir new root");
  if (mount("tmpfs", kNewRoot, "tmpfs", 0, "mode=0755") != 0) die("tmpfs on new root");
  const std::string root = kNewRoot;

  for (const Bind& entry : top) {
    std::string target = root + entry.target;
    if (entry.fd < 0) {
      char link[4096];
      ssize_t n = readlink(entry.target.c_str(), link, sizeof link - 1);
      if (n < 0) die("readlink " + entry.target);
      link[n] = '\0';
      if (symlink(link, target.c_str()) != 0) die("symlink " + target);
      continue;
    }
    make_mount_point(target, entry.is_dir);
    bind_fd(entry.fd, target);
    close(entry.fd);
  }
  make_dirs(root + "/tmp");
  if (mount("tmpfs", (root + "/tmp").c_str(), "tmpfs", 0, "mode=1777") != 0) die("tmpfs on /tmp");
  for (const Bind& bind : held) {
    std::string target = root + bind.target;
    make_mount_point(target, bind.is_dir);
    bind_fd(bind.fd, target);
    close(bind.fd);
  }
  if (build_tree_fd >= 0) {
    make_mount_point(root + build_tree, true);
    bind_fd(build_tree_fd, root + build_tree);
    close(build_tree_fd);
  }

  if (chroot(kNewRoot) != 0) die("chroot");
  if (chdir(workdir.c_str()) != 0 && chdir("/") != 0) die("chdir");
  if (command_fd >= 0) {
    extern char** environ;
    syscall(SYS_execveat, command_fd, "", argv + i, environ, AT_EMPTY_PATH);
    // A script's interpreter opens it through /dev/fd, which needs the
    // descriptor to stay open across the exec.
    if (errno == ENOENT && fcntl(command_fd, F_SETFD, 0) == 0)
      syscall(SYS_execveat, command_fd, "", argv + i, environ, AT_EMPTY_PATH);
    die(std::string("exec ") + argv[i]);
  }
  execvp(argv[i], argv + i);
  die(std::string("exec ") + argv[i]);
}
