// The single-instance lock and the mutex probes over scripted system answers, and once over the
// build's own mutexes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvoora/instance.h"

namespace kalvoora::instance {
namespace {

class ScriptedMutexes : public Mutexes {
  public:
    Result next;
    std::vector<void*> closed;
    Result CreateMutexW(const std::string&) override { return next; }
    Result OpenMutexW(const std::string&) override { return next; }
    void CloseHandle(void* handle) override { closed.push_back(handle); }
};

TEST(SingleInstance, WhatEachSystemAnswerMeans) {
    int object = 0;
    void* const H = &object;
    struct Case {
        const char* name;
        Mutexes::Result answer;
        bool first_instance;  // acquire_single_instance
        bool exists;          // mutex_exists
    };
    const Case cases[] = {
        {"new name", {H, 0}, true, true},
        {"name exists", {H, ERROR_ALREADY_EXISTS_CODE}, false, true},
        {"held by an elevated copy", {nullptr, ERROR_ACCESS_DENIED_CODE}, false, true},
        {"no such name", {nullptr, 2}, true, false},
        {"any other failure", {nullptr, 1450}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMutexes api;
        api.next = c.answer;
        const size_t held_before = held_mutex_handles().size();
        EXPECT_EQ(acquire_single_instance("Local\\Vozari_SingleInstance", api), c.first_instance);
        // The handle (when there is one) is kept for the life of the process.
        EXPECT_EQ(held_mutex_handles().size(), held_before + (c.answer.handle ? 1 : 0));
        EXPECT_EQ(mutex_exists("Local\\KalvoOra_SingleInstance", api), c.exists);
        // A probe never keeps what it opened.
        EXPECT_EQ(api.closed, c.answer.handle ? std::vector<void*>{H} : std::vector<void*>{});
        hold_mutex("Local\\KalvoOra", api);
        EXPECT_EQ(held_mutex_handles().size(), held_before + (c.answer.handle ? 2 : 0));
    }
}

TEST(SingleInstance, TheSystemSeesASecondCreation) {
    // Held names stay until the process ends: a fresh one for each run of the test.
    static int run = 0;
    const std::string name = "Local\\Vozari_Test_Table_" + std::to_string(++run);
    EXPECT_TRUE(acquire_single_instance(name));
    EXPECT_FALSE(acquire_single_instance(name));
    EXPECT_TRUE(mutex_exists(name));
    EXPECT_FALSE(mutex_exists("Local\\Vozari_Test_Missing"));
}

}  // namespace
}  // namespace kalvoora::instance
