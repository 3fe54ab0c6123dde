// The native build, where there is no Windows desktop: named mutexes are known to this process
// only, a message box goes to standard error, and DPI does not apply.
#include <cstdio>
#include <map>
#include <mutex>

#include "kalvoora/instance.h"

namespace kalvoora::instance {

namespace {
class ProcessMutexes : public Mutexes {
  public:
    Result CreateMutexW(const std::string& name) override {
        std::lock_guard<std::mutex> g(lock_);
        const bool existed = names_[name]++ > 0;
        return {&names_[name], existed ? ERROR_ALREADY_EXISTS_CODE : 0};
    }
    Result OpenMutexW(const std::string& name) override {
        std::lock_guard<std::mutex> g(lock_);
        auto it = names_.find(name);
        if (it == names_.end() || it->second == 0) return {nullptr, 2};  // not found
        ++it->second;
        return {&it->second, 0};
    }
    void CloseHandle(void* handle) override {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [name, count] : names_) {
            if (&count == handle && count > 0) --count;
        }
    }

  private:
    std::mutex lock_;
    std::map<std::string, int> names_;  // open handles per name
};
}  // namespace

Mutexes& system_mutexes() {
    static ProcessMutexes* mutexes = new ProcessMutexes;
    return *mutexes;
}

void message_box(const std::string& text, const std::string& title) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

void set_dpi_aware() {}

}  // namespace kalvoora::instance
