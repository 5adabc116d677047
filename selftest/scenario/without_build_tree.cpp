// Runs a program where the build tree is gone, as on a machine the program
// was copied to on its own: in a mount namespace of its own, an empty
// file system covers the build folder, and only the tool the program drives
// is put back at its path. Nothing of this is seen outside that namespace.
// Linux, as root.
//   without_build_tree BUILD_DIR KEPT_FILE ABSENT_FILE PROGRAM [ARGS...]
// KEPT_FILE stays visible (when it lies inside BUILD_DIR); ABSENT_FILE must
// be gone once the build folder is covered. The program runs in its own
// folder.
// Exits 77 when this system gives it no namespace of its own (no privilege,
// no mount namespaces), 125 when the view could not be made as asked, 127
// when the program could not be started.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void give_up(int code, const std::string& what) {
    std::fprintf(stderr, "without_build_tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::_Exit(code);
}

// Every folder above `path` inside the covered build folder, made anew.
void make_parents(const std::string& path, std::size_t from) {
    for (auto slash = path.find('/', from); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) give_up(125, "mkdir " + dir);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: without_build_tree BUILD_DIR KEPT_FILE ABSENT_FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    const std::string build = argv[1], kept = argv[2], absent = argv[3], program = argv[4];
    const bool keep = kept.size() > build.size() + 1 && kept.compare(0, build.size() + 1, build + "/") == 0;

    if (::unshare(CLONE_NEWNS) != 0) give_up(77, "no mount namespace of its own");
    // Private from the root down: no mount made here reaches the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up(77, "mounts cannot be made private");
    int kept_fd = -1;
    if (keep) {
        kept_fd = ::open(kept.c_str(), O_PATH | O_CLOEXEC);
        if (kept_fd < 0) give_up(125, "open " + kept);
    }
    if (::mount("without_build_tree", build.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        give_up(77, "no empty file system over " + build);
    if (keep) {
        make_parents(kept, build.size() + 1);
        const int placeholder = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (placeholder < 0) give_up(125, "create " + kept);
        ::close(placeholder);
        const std::string source = "/proc/self/fd/" + std::to_string(kept_fd);
        if (::mount(source.c_str(), kept.c_str(), nullptr, MS_BIND, nullptr) != 0) give_up(125, "bind " + kept);
        ::close(kept_fd);
    }
    if (::access(absent.c_str(), F_OK) == 0) {
        errno = EEXIST;
        give_up(125, absent + " is still there");
    }
    if (errno != ENOENT) give_up(125, "look for " + absent);
    const std::string folder = program.substr(0, program.rfind('/') + 1);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) give_up(125, "chdir " + folder);
    ::execv(program.c_str(), argv + 4);
    give_up(127, "exec " + program);
}
