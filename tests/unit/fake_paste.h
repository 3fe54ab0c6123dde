// In-memory stand-ins for the paste's seams: a clipboard with its memory blocks and owner
// windows and a keyboard, sharing one journal of calls and the fake clock of fake_focus.h.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_focus.h"
#include "kalvoora/paste.h"

namespace kalvoora::testing {

// The order in which the seams were called ("open", "set 13", "SendInput", ...).
class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard<std::mutex> g(lock_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> g(lock_);
        return entries_;
    }
    // Index of the first entry equal to `entry` (size() when absent).
    std::size_t index_of(const std::string& entry) const {
        const auto all = entries();
        return static_cast<std::size_t>(std::find(all.begin(), all.end(), entry) - all.begin());
    }
    std::size_t count(const std::string& entry) const {
        const auto all = entries();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), entry));
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> entries_;
};

// A clipboard with the system's rules: one opener at a time, handles owned by the clipboard
// once set, memory blocks with lock counts. Every call is indivisible.
class FakeClipboard : public paste::Clipboard {
  public:
    FakeClipboard(Journal& journal, FakeClock& clock) : journal_(journal), clock_(clock) {}

    // --- what a test arranges ---
    // The clipboard as another program left it; formats in enumeration order.
    void put(unsigned format, const std::string& bytes, std::size_t block_size = 0) {
        std::lock_guard<std::mutex> g(lock_);
        Block b{bytes, 0, true, false};
        if (block_size > bytes.size()) b.bytes.resize(block_size, '\0');
        drop(format);
        formats_.emplace_back(format, new_handle(std::move(b)));
        ++sequence_;
    }
    // Another program copies: the clipboard is replaced without our window.
    void external_copy(unsigned format, const std::string& bytes) {
        {
            std::lock_guard<std::mutex> g(lock_);
            formats_.clear();
            ++sequence_;
        }
        put(format, bytes);
    }
    int refuse_opens = 0;           // this many OpenClipboard calls fail first
    double busy_until = -1;         // held by another program until this fake time
    std::set<unsigned> null_data;   // GetClipboardData gives null for these
    std::set<unsigned> unlockable;  // GlobalLock fails on these formats' blocks
    std::set<unsigned> refuse_set;  // SetClipboardData refuses these
    std::set<int> failing_allocs;   // the n-th GlobalAlloc (1-based) returns null
    bool sequence_available = true;

    // --- what a test looks at ---
    // The formats now on the clipboard with their whole blocks.
    paste::ClipboardSnapshot contents() const {
        std::lock_guard<std::mutex> g(lock_);
        paste::ClipboardSnapshot out;
        for (const auto& [format, handle] : formats_)
            out.emplace_back(format, blocks_.at(handle).bytes);
        return out;
    }
    std::optional<std::string> format_bytes(unsigned format) const {
        for (const auto& [f, bytes] : contents()) {
            if (f == format) return bytes;
        }
        return std::nullopt;
    }
    // Blocks we allocated that are neither the clipboard's nor freed, still-locked blocks,
    // windows not destroyed, and whether the clipboard was left open.
    std::vector<std::string> leaks() const {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        for (const auto& [handle, b] : blocks_) {
            if (b.ours && !b.clipboard_owns && !b.freed) out.push_back("block not freed");
            if (b.locks != 0) out.push_back("block still locked");
        }
        for (const auto& [window, alive] : windows_) {
            if (alive) out.push_back("owner window not destroyed");
        }
        if (open_by_) out.push_back("clipboard left open");
        return out;
    }
    std::vector<unsigned> alloc_flags() const {
        std::lock_guard<std::mutex> g(lock_);
        return alloc_flags_;
    }
    std::vector<std::string> window_classes() const {
        std::lock_guard<std::mutex> g(lock_);
        return window_classes_;
    }
    bool owners_made_on(std::thread::id thread) const {
        std::lock_guard<std::mutex> g(lock_);
        return std::all_of(window_threads_.begin(), window_threads_.end(),
                           [&](std::thread::id t) { return t == thread; });
    }
    int open_attempts() const {
        std::lock_guard<std::mutex> g(lock_);
        return open_attempts_;
    }
    std::map<std::string, unsigned> registered() const {
        std::lock_guard<std::mutex> g(lock_);
        return registered_;
    }

    // --- the seam ---
    void* CreateWindowExW(const std::string& class_name) override {
        std::lock_guard<std::mutex> g(lock_);
        void* window = reinterpret_cast<void*>(0x10000 + ++next_window_);
        windows_[window] = true;
        window_classes_.push_back(class_name);
        window_threads_.push_back(std::this_thread::get_id());
        return window;
    }
    void DestroyWindow(void* window) override {
        std::lock_guard<std::mutex> g(lock_);
        if (!windows_.count(window) || !windows_[window]) throw std::logic_error("no such window");
        windows_[window] = false;
        journal_.add("destroy");
    }
    bool OpenClipboard(void* owner) override {
        std::lock_guard<std::mutex> g(lock_);
        ++open_attempts_;
        if (refuse_opens > 0) {
            --refuse_opens;
            return false;
        }
        if (clock_.now() < busy_until || open_by_) return false;
        if (!windows_.count(owner) || !windows_[owner]) throw std::logic_error("owner not alive");
        open_by_ = owner;
        journal_.add("open");
        return true;
    }
    void CloseClipboard() override {
        std::lock_guard<std::mutex> g(lock_);
        if (!open_by_) throw std::logic_error("closing a clipboard that is not open");
        open_by_ = nullptr;
        journal_.add("close");
    }
    void EmptyClipboard() override {
        std::lock_guard<std::mutex> g(lock_);
        require_open();
        formats_.clear();
        ++sequence_;
        journal_.add("empty");
    }
    unsigned EnumClipboardFormats(unsigned previous) override {
        std::lock_guard<std::mutex> g(lock_);
        require_open();
        if (previous == 0) return formats_.empty() ? 0 : formats_.front().first;
        for (std::size_t i = 0; i + 1 < formats_.size(); ++i) {
            if (formats_[i].first == previous) return formats_[i + 1].first;
        }
        return 0;
    }
    void* GetClipboardData(unsigned format) override {
        std::lock_guard<std::mutex> g(lock_);
        require_open();
        journal_.add("get " + std::to_string(format));
        if (null_data.count(format)) return nullptr;
        for (const auto& [f, handle] : formats_) {
            if (f == format) return handle;
        }
        return nullptr;
    }
    void* SetClipboardData(unsigned format, void* block) override {
        std::lock_guard<std::mutex> g(lock_);
        require_open();
        Block& b = blocks_.at(block);
        if (b.freed || b.clipboard_owns) throw std::logic_error("block not ours to give");
        if (refuse_set.count(format)) return nullptr;
        b.clipboard_owns = true;
        drop(format);
        formats_.emplace_back(format, block);
        ++sequence_;
        journal_.add("set " + std::to_string(format));
        return block;
    }
    unsigned RegisterClipboardFormatW(const std::string& name) override {
        std::lock_guard<std::mutex> g(lock_);
        auto [it, added] =
            registered_.emplace(name, 0xC000u + static_cast<unsigned>(registered_.size()));
        return it->second;
    }
    unsigned long GetClipboardSequenceNumber() override {
        std::lock_guard<std::mutex> g(lock_);
        return sequence_available ? sequence_ : 0;
    }
    void* GlobalAlloc(unsigned flags, std::size_t bytes) override {
        std::lock_guard<std::mutex> g(lock_);
        alloc_flags_.push_back(flags);
        if (failing_allocs.count(++alloc_count_)) return nullptr;
        Block b{std::string(bytes, '\x5A'), 0, false, false};  // not zeroed, like the system's
        b.ours = true;
        return new_handle(std::move(b));
    }
    void GlobalFree(void* block) override {
        std::lock_guard<std::mutex> g(lock_);
        Block& b = blocks_.at(block);
        if (b.freed || b.clipboard_owns) throw std::logic_error("freeing a block not ours");
        b.freed = true;
    }
    std::size_t GlobalSize(void* block) override {
        std::lock_guard<std::mutex> g(lock_);
        return blocks_.at(block).bytes.size();
    }
    void* GlobalLock(void* block) override {
        std::lock_guard<std::mutex> g(lock_);
        Block& b = blocks_.at(block);
        for (const auto& [f, handle] : formats_) {
            if (handle == block && unlockable.count(f)) return nullptr;
        }
        ++b.locks;
        return b.bytes.data();
    }
    void GlobalUnlock(void* block) override {
        std::lock_guard<std::mutex> g(lock_);
        Block& b = blocks_.at(block);
        if (b.locks <= 0) throw std::logic_error("unlocking a block that is not locked");
        --b.locks;
    }

  private:
    struct Block {
        std::string bytes;
        int locks = 0;
        bool clipboard_owns = false;
        bool freed = false;
        bool ours = false;
    };
    void* new_handle(Block b) {
        void* handle = reinterpret_cast<void*>(0x100000 + 16 * ++next_block_);
        blocks_[handle] = std::move(b);
        return handle;
    }
    void drop(unsigned format) {
        formats_.erase(std::remove_if(formats_.begin(), formats_.end(),
                                      [&](const auto& p) { return p.first == format; }),
                       formats_.end());
    }
    void require_open() const {
        if (!open_by_) throw std::logic_error("clipboard not open");
    }

    Journal& journal_;
    FakeClock& clock_;
    mutable std::mutex lock_;
    std::vector<std::pair<unsigned, void*>> formats_;
    std::map<void*, Block> blocks_;
    std::map<void*, bool> windows_;  // alive
    std::vector<std::string> window_classes_;
    std::vector<std::thread::id> window_threads_;
    std::map<std::string, unsigned> registered_;
    std::vector<unsigned> alloc_flags_;
    void* open_by_ = nullptr;
    unsigned long sequence_ = 1;
    int next_window_ = 0;
    int next_block_ = 0;
    int alloc_count_ = 0;
    int open_attempts_ = 0;
};

// Keys held until a fake time, the records given to SendInput, scan code = vk + 1000.
class FakeKeyboard : public paste::Keyboard {
  public:
    FakeKeyboard(Journal& journal, FakeClock& clock) : journal_(journal), clock_(clock) {}

    std::map<int, double> held_until;  // virtual-key code -> fake time of release
    int accept = -1;                   // events SendInput reports inserted; -1: all

    std::vector<paste::KeyInput> sent() const {
        std::lock_guard<std::mutex> g(lock_);
        return sent_;
    }
    int key_state_queries() const {
        std::lock_guard<std::mutex> g(lock_);
        return queries_;
    }

    unsigned MapVirtualKeyW(unsigned code, unsigned map_type) override {
        return map_type == 0 ? code + 1000 : 0;
    }
    unsigned SendInput(const std::vector<paste::KeyInput>& inputs) override {
        std::lock_guard<std::mutex> g(lock_);
        sent_.insert(sent_.end(), inputs.begin(), inputs.end());
        journal_.add("SendInput");
        return accept < 0 ? static_cast<unsigned>(inputs.size()) : static_cast<unsigned>(accept);
    }
    short GetAsyncKeyState(int vk) override {
        std::lock_guard<std::mutex> g(lock_);
        ++queries_;
        auto it = held_until.find(vk);
        const bool down = it != held_until.end() && clock_.now() < it->second;
        return static_cast<short>(down ? 0x8001 : 0);
    }

  private:
    Journal& journal_;
    FakeClock& clock_;
    mutable std::mutex lock_;
    std::vector<paste::KeyInput> sent_;
    int queries_ = 0;
};

}  // namespace kalvoora::testing
