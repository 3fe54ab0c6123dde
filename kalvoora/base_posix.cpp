// Native (Linux) side of the shared helpers.
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kalvoora/base.h"
#include "kalvoora/logsetup.h"

namespace kalvoora::base {
namespace detail {
// Defined in base.cpp and not declared in base.h, so this signature has to match the definition
// there by hand.
void remember_thread_name(const std::string& name);
}

void set_thread_name(const std::string& name) {
    detail::remember_thread_name(name);
    // Linux allows 15 bytes plus the terminator and rejects a longer name outright, so it is cut
    // first. thread_name() still returns the longer form stored above.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename replaces an existing target in one step, but only within one file system; across two
    // it fails and throws here.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot move " + path_text(from) + " to " + path_text(to));
    }
}

void write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    const auto failed = [&](const char* what) {
        return std::system_error(errno, std::generic_category(),
                                 std::string(what) + " " + path_text(path));
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw failed("cannot open");
    // Closes the descriptor on the throwing paths too. It is created only after the open
    // succeeded, so it never holds -1.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // write may accept only part of the data, so the loop goes on from `done`. A call interrupted
    // by a signal is simply repeated.
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw failed("cannot write");
        done += static_cast<size_t>(n);
    }
    // A successful write may still sit in the page cache; fsync waits until the data is on the
    // disk.
    if (::fsync(fd) != 0) throw failed("cannot flush");
}

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::filesystem::path home_dir() {
    const auto home = get_env("HOME");
    return to_path(home.value_or("/"));
}

std::filesystem::path executable_path() {
    std::error_code ec;
    // The error_code overload does not throw for a failed look-up, which gives an empty path
    // instead.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

std::vector<std::string> stack_trace(int skip) {
    void* frames[32];
    const int n = backtrace(frames, 32);
    std::vector<std::string> lines;
    char** names = backtrace_symbols(frames, n);
    // Frame 0 is this function, so listing starts at 1 + skip. At most 32 frames are captured,
    // including the skipped ones.
    for (int i = 1 + skip; i < n && names != nullptr; ++i) lines.emplace_back(names[i]);
    // backtrace_symbols allocates one block for the array and its strings, so a single free
    // releases both.
    std::free(names);
    return lines;
}

void end_process(int status) {
    logsetup::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // quick_exit runs neither static destructors nor atexit handlers, so the flushes have to come
    // before it.
    std::quick_exit(status);
}

}  // namespace kalvoora::base
