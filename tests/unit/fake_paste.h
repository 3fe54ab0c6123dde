// In-memory stand-ins for the paste's seams: a clipboard with its memory blocks, its owner
// window and formats rendered when read, other programs reading it, and a keyboard, sharing
// one journal of calls and the fake clock of fake_focus.h.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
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
// once set, memory blocks with lock counts, formats put without data and rendered by their
// owner window when a reader asks (the render request is answered on the reader's thread, as
// the system's message to the owner waits for it). Every call is indivisible.
class FakeClipboard : public paste::Clipboard {
  public:
    static constexpr unsigned TEXT = 13;

    FakeClipboard(Journal& journal, FakeClock& clock) : journal_(journal), clock_(clock) {}

    // --- what a test arranges ---
    // The clipboard as another program left it; formats in enumeration order.
    void put(unsigned format, const std::string& bytes, std::size_t block_size = 0) {
        std::lock_guard<std::mutex> g(lock_);
        Block b{bytes, 0, true, false};
        if (block_size > bytes.size()) b.bytes.resize(block_size, '\0');
        drop(format);
        formats_.emplace_back(format, new_handle(std::move(b)));
        clipboard_owner_ = OTHER_PROGRAM;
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
    // Another program reads `format` the way programs do: it opens the clipboard with `window`
    // (null: with no window), takes the data, closes. What it got; nullopt when the clipboard
    // was busy or had no data for it.
    std::optional<std::string> read_as(void* window, unsigned format = TEXT) {
        std::unique_lock<std::mutex> g(lock_);
        if (open_ || clock_.now() < busy_until) {
            reads_.push_back({clock_.now(), window, std::nullopt, true});
            return std::nullopt;
        }
        open_ = true;
        opener_ = window;
        open_sequence_ = sequence_;
        void* handle = data_of(g, format);
        std::optional<std::string> bytes;
        if (handle) bytes = blocks_.at(handle).bytes;
        reads_.push_back({clock_.now(), window, bytes, false});
        journal_.add("read");
        close_locked();
        return bytes;
    }
    // A clipboard monitor: `window` reads the text `delay` seconds after every change.
    void monitor(void* window, double delay) {
        std::lock_guard<std::mutex> g(lock_);
        monitor_ = window;
        monitor_delay_ = delay;
    }
    // Our owner window is destroyed: what it put without data is rendered first (if it still
    // owns the clipboard) and the rest of that is gone.
    void destroy_owner() {
        paste::OwnerMessages receiver;
        {
            std::lock_guard<std::mutex> g(lock_);
            journal_.add("owner destroyed");
            if (clipboard_owner_ == OWNER && has_delayed()) receiver = receiver_;
        }
        if (receiver) receiver(paste::OwnerMessage::render_all_formats, 0);
        std::lock_guard<std::mutex> g(lock_);
        owner_alive_ = false;
        if (clipboard_owner_ == OWNER) {
            formats_.erase(std::remove_if(formats_.begin(), formats_.end(),
                                          [](const auto& p) { return p.second == nullptr; }),
                           formats_.end());
            ++sequence_;
        }
    }
    bool no_owner = false;             // the owner window could not be made
    int refuse_opens = 0;              // this many OpenClipboard calls fail first
    double busy_until = -1;            // held by another program until this fake time
    std::set<unsigned> null_data;      // GetClipboardData gives null for these
    std::set<unsigned> unlockable;     // GlobalLock fails on these formats' blocks
    std::set<unsigned> refuse_set;     // SetClipboardData refuses these (with data)
    bool refuse_delayed = false;       // SetClipboardData refuses formats without data
    bool refuse_empty_blocks = false;  // SetClipboardData refuses blocks of 0 bytes
    std::set<int> failing_allocs;      // the n-th GlobalAlloc (1-based) returns null
    bool sequence_available = true;

    // --- what a test looks at ---
    static constexpr const char* DELAYED = "(delayed)";
    // The formats now on the clipboard with their whole blocks; DELAYED for one without data.
    paste::ClipboardSnapshot contents() const {
        std::lock_guard<std::mutex> g(lock_);
        paste::ClipboardSnapshot out;
        for (const auto& [format, handle] : formats_)
            out.emplace_back(format, handle ? blocks_.at(handle).bytes : DELAYED);
        return out;
    }
    std::optional<std::string> format_bytes(unsigned format) const {
        for (const auto& [f, bytes] : contents()) {
            if (f == format) return bytes;
        }
        return std::nullopt;
    }
    struct Read {
        double at;
        void* window;
        std::optional<std::string> bytes;
        bool busy;
    };
    std::vector<Read> reads() const {
        std::lock_guard<std::mutex> g(lock_);
        return reads_;
    }
    // Blocks we allocated that are neither the clipboard's nor freed, still-locked blocks, and
    // whether the clipboard was left open.
    std::vector<std::string> leaks() const {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        for (const auto& [handle, b] : blocks_) {
            if (b.ours && !b.clipboard_owns && !b.freed && handle != kept_)
                out.push_back("block not freed");
            if (b.locks != 0) out.push_back("block still locked");
        }
        if (open_) out.push_back("clipboard left open");
        return out;
    }
    // The block of the text put without data, which the paste keeps until it is rendered: not a
    // leak while the text is still on the clipboard that way.
    void allow_kept_block() {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& [handle, b] : blocks_) {
            if (b.ours && !b.clipboard_owns && !b.freed) kept_ = handle;
        }
    }
    std::vector<unsigned> alloc_flags() const {
        std::lock_guard<std::mutex> g(lock_);
        return alloc_flags_;
    }
    // The window of each of our opens of the clipboard.
    std::vector<void*> openers() const {
        std::lock_guard<std::mutex> g(lock_);
        return openers_;
    }
    int open_attempts() const {
        std::lock_guard<std::mutex> g(lock_);
        return open_attempts_;
    }
    std::map<std::string, unsigned> registered() const {
        std::lock_guard<std::mutex> g(lock_);
        return registered_;
    }
    // The fake times of our EmptyClipboard calls: the text put, the user's clipboard put back.
    std::vector<double> empties() const {
        std::lock_guard<std::mutex> g(lock_);
        return empties_;
    }
    unsigned long sequence() const {
        std::lock_guard<std::mutex> g(lock_);
        return sequence_;
    }
    void* owner() const { return OWNER; }

    // --- the seam ---
    void* owner_window() override {
        std::lock_guard<std::mutex> g(lock_);
        return owner_alive_ && !no_owner ? OWNER : nullptr;
    }
    void on_owner_messages(paste::OwnerMessages receiver) override {
        std::lock_guard<std::mutex> g(lock_);
        receiver_ = std::move(receiver);
    }
    bool OpenClipboard(void* owner) override {
        std::lock_guard<std::mutex> g(lock_);
        ++open_attempts_;
        if (refuse_opens > 0) {
            --refuse_opens;
            return false;
        }
        if (clock_.now() < busy_until || open_) return false;
        if (owner != OWNER || !owner_alive_) throw std::logic_error("not our live owner window");
        open_ = true;
        opener_ = owner;
        open_sequence_ = sequence_;
        openers_.push_back(owner);
        journal_.add("open");
        return true;
    }
    void CloseClipboard() override {
        std::lock_guard<std::mutex> g(lock_);
        if (!open_) throw std::logic_error("closing a clipboard that is not open");
        journal_.add("close");
        close_locked();
    }
    void EmptyClipboard() override {
        std::lock_guard<std::mutex> g(lock_);
        require_open();
        empties_.push_back(clock_.now());
        formats_.clear();
        clipboard_owner_ = opener_;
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
        std::unique_lock<std::mutex> g(lock_);
        require_open();
        journal_.add("get " + std::to_string(format));
        return data_of(g, format);
    }
    void* SetClipboardData(unsigned format, void* block) override {
        std::lock_guard<std::mutex> g(lock_);
        if (!open_ && rendering_ == 0) throw std::logic_error("clipboard not open");
        if (!block) {
            if (refuse_delayed) return nullptr;
            drop(format);
            formats_.emplace_back(format, nullptr);
            ++sequence_;
            journal_.add("set " + std::to_string(format) + " delayed");
            return nullptr;
        }
        Block& b = blocks_.at(block);
        if (b.freed || b.clipboard_owns) throw std::logic_error("block not ours to give");
        if (refuse_set.count(format) || (refuse_empty_blocks && b.bytes.empty())) return nullptr;
        b.clipboard_owns = true;
        for (auto& [f, handle] : formats_) {
            if (f == format && handle == nullptr) {  // the data of a format put without it
                handle = block;
                if (rendering_ == 0) ++sequence_;
                journal_.add("render " + std::to_string(format));
                return block;
            }
        }
        drop(format);
        formats_.emplace_back(format, block);
        ++sequence_;
        journal_.add("set " + std::to_string(format));
        return block;
    }
    bool IsClipboardFormatAvailable(unsigned format) override {
        std::lock_guard<std::mutex> g(lock_);
        return std::any_of(formats_.begin(), formats_.end(),
                           [&](const auto& p) { return p.first == format; });
    }
    void* GetOpenClipboardWindow() override {
        std::lock_guard<std::mutex> g(lock_);
        return open_ ? opener_ : nullptr;
    }
    void* GetClipboardOwner() override {
        std::lock_guard<std::mutex> g(lock_);
        return clipboard_owner_;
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
        // Not zeroed unless asked (GMEM_ZEROINIT), like the system's.
        Block b{std::string(bytes, (flags & 0x40) ? '\0' : '\x5A'), 0, false, false};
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
        if (b.bytes.empty()) return nullptr;  // an empty block is a discarded one: no memory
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
    inline static void* const OWNER = reinterpret_cast<void*>(0x7000);
    inline static void* const OTHER_PROGRAM = reinterpret_cast<void*>(0x7100);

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
        if (!open_) throw std::logic_error("clipboard not open");
    }
    bool has_delayed() const {
        return std::any_of(formats_.begin(), formats_.end(),
                           [](const auto& p) { return p.second == nullptr; });
    }
    // The handle of a format for the one who has the clipboard open; a format put without data
    // is first rendered by its owner (the lock is let go meanwhile, as the owner calls back).
    void* data_of(std::unique_lock<std::mutex>& g, unsigned format) {
        if (null_data.count(format)) return nullptr;
        auto find = [&]() -> std::optional<void*> {
            for (const auto& [f, handle] : formats_) {
                if (f == format) return handle;
            }
            return std::nullopt;
        };
        std::optional<void*> handle = find();
        if (handle && *handle == nullptr && clipboard_owner_ == OWNER && owner_alive_ &&
            receiver_) {
            paste::OwnerMessages receiver = receiver_;
            ++rendering_;
            g.unlock();
            receiver(paste::OwnerMessage::render_format, format);
            g.lock();
            --rendering_;
            handle = find();
        }
        return handle ? *handle : nullptr;
    }
    void close_locked() {
        open_ = false;
        opener_ = nullptr;
        if (monitor_ && sequence_ != open_sequence_) {
            void* window = monitor_;
            clock_.at(clock_.now() + monitor_delay_, [this, window] { read_as(window); });
        }
    }

    Journal& journal_;
    FakeClock& clock_;
    mutable std::mutex lock_;
    std::vector<std::pair<unsigned, void*>> formats_;  // null handle: put without data
    std::map<void*, Block> blocks_;
    std::map<std::string, unsigned> registered_;
    std::vector<unsigned> alloc_flags_;
    std::vector<void*> openers_;
    std::vector<Read> reads_;
    std::vector<double> empties_;
    paste::OwnerMessages receiver_;
    void* clipboard_owner_ = nullptr;
    void* opener_ = nullptr;
    void* monitor_ = nullptr;
    void* kept_ = nullptr;
    double monitor_delay_ = 0;
    bool open_ = false;
    bool owner_alive_ = true;
    int rendering_ = 0;
    unsigned long sequence_ = 1;
    unsigned long open_sequence_ = 0;
    int next_block_ = 0;
    int alloc_count_ = 0;
    int open_attempts_ = 0;
};

// The paste-keys name a run of keyboard events stands for ("ctrl+v", "shift+insert",
// "ctrl+shift+v"), from the modifiers held when the first other key goes down; "" for none.
inline std::string paste_keys_of(const std::vector<paste::KeyInput>& inputs) {
    bool ctrl = false, shift = false;
    for (const auto& input : inputs) {
        const bool down = (input.flags & 2) == 0;
        if (input.vk == 17)
            ctrl = down;
        else if (input.vk == 16)
            shift = down;
        else if (down && input.vk == 86 && ctrl)
            return shift ? "ctrl+shift+v" : "ctrl+v";
        else if (down && input.vk == 45 && shift && !ctrl)
            return "shift+insert";
        else if (down)
            return "";
    }
    return "";
}

// Keys held until a fake time, the records given to SendInput, scan code = vk + 1000.
class FakeKeyboard : public paste::Keyboard {
  public:
    FakeKeyboard(Journal& journal, FakeClock& clock) : journal_(journal), clock_(clock) {}

    std::map<int, double> held_until;  // virtual-key code -> fake time of release
    int accept = -1;                   // events SendInput reports inserted; -1: all
    double map_seconds = 0;            // what each MapVirtualKeyW takes
    // What receives the keys that went in: the program in front.
    std::function<void(const std::vector<paste::KeyInput>&)> on_input;

    std::vector<paste::KeyInput> sent() const {
        std::lock_guard<std::mutex> g(lock_);
        return sent_;
    }
    int key_state_queries() const {
        std::lock_guard<std::mutex> g(lock_);
        return queries_;
    }

    unsigned MapVirtualKeyW(unsigned code, unsigned map_type) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            ++mappings_;
        }
        clock_.spend(map_seconds);
        return map_type == 0 ? code + 1000 : 0;
    }
    int mappings() const {
        std::lock_guard<std::mutex> g(lock_);
        return mappings_;
    }
    unsigned SendInput(const std::vector<paste::KeyInput>& inputs) override {
        std::function<void(const std::vector<paste::KeyInput>&)> receiver;
        unsigned inserted;
        {
            std::lock_guard<std::mutex> g(lock_);
            sent_.insert(sent_.end(), inputs.begin(), inputs.end());
            journal_.add("SendInput");
            inserted =
                accept < 0 ? static_cast<unsigned>(inputs.size()) : static_cast<unsigned>(accept);
            if (inserted == inputs.size()) receiver = on_input;
        }
        if (receiver) receiver(inputs);
        return inserted;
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
    int mappings_ = 0;
};

}  // namespace kalvoora::testing
