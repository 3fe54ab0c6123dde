// The user's API keys: one key source per recognizer, either a DPAPI-protected file in the data
// folder or (developer mode) an entry of the checkout's .env file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalvoora::keystore {

inline constexpr const char* KIND_DPAPI = "dpapi";
inline constexpr const char* KIND_ENV = "env";

// Saving (or deleting) where the source does not allow it.
class PermissionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A failed CryptProtectData / CryptUnprotectData: "<call> loi <code>", the code in decimal.
class DpapiError : public std::runtime_error {
  public:
    DpapiError(const char* call, std::uint32_t code)
        : std::runtime_error(std::string(call) + " loi " + std::to_string(code)), code(code) {}
    std::uint32_t code;
};

// What every key source offers. Keys are never kept: each get_key reads the store again.
class KeySource {
  public:
    virtual ~KeySource() = default;
    virtual std::string kind() const = 0;
    // Another base address for the OpenAI client; none for the sources here.
    virtual std::optional<std::string> base_url() const { return std::nullopt; }
    virtual bool can_save() const = 0;
    // The key, or none when there is no usable key. Never throws.
    virtual std::optional<std::string> get_key() const = 0;
    // Throws what the caller reports; a source that cannot save throws PermissionError.
    virtual void save_key(std::string_view key) = 0;
    // Removes the stored key; a missing key is no failure. Only sources that can save have a
    // real delete: the others throw PermissionError, and the application never asks them.
    virtual void delete_key() = 0;
};

// The seam to DPAPI. The real one calls CryptProtectData / CryptUnprotectData; tests give an
// in-memory one. Returned clear bytes belong to the caller, who wipes them.
class Protector {
  public:
    virtual ~Protector() = default;
    virtual std::string protect(std::string_view clear) = 0;
    virtual std::string unprotect(std::string_view blob) = 0;
};

// The Windows Data Protection API with this program's description, entropy and flags. Throws
// DpapiError. (In the native build there is no DPAPI: both fail with ERROR_CALL_NOT_IMPLEMENTED.)
std::string dpapi_protect(std::string_view clear);
std::string dpapi_unprotect(std::string_view blob);
Protector& system_protector();  // forwards to the two functions above

inline constexpr std::string_view DPAPI_DESCRIPTION = "Vozari";
// The optional entropy of the key files: a build setting (VOZARI_DPAPI_ENTROPY) rather than a
// constant in the code; its default is the value the key files, and those taken over from the
// predecessor program, were written with, so changing it makes every saved key unreadable.
inline constexpr std::string_view DPAPI_ENTROPY = VOZARI_DPAPI_ENTROPY;
inline constexpr std::uint32_t DPAPI_FLAGS = 0x1;  // CRYPTPROTECT_UI_FORBIDDEN only: never a dialog

// A key file protected for the current Windows user ("gemini-key.bin", "openai-key.bin").
class DpapiKeyStore : public KeySource {
  public:
    explicit DpapiKeyStore(std::filesystem::path key_path, Protector* protector = nullptr);
    std::string kind() const override { return KIND_DPAPI; }
    bool can_save() const override { return true; }
    std::optional<std::string> get_key() const override;
    void save_key(std::string_view key) override;
    void delete_key() override;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path temp_path() const;  // "<name>.tmp" beside the key file

  private:
    std::filesystem::path path_;
    Protector* protector_;
};

// Developer mode: the key comes from `<folder>/.env` and cannot be changed from the program.
class EnvFileKey : public KeySource {
  public:
    explicit EnvFileKey(std::filesystem::path folder, std::string name = "OPENAI_API_KEY");
    std::string kind() const override { return KIND_ENV; }
    bool can_save() const override { return false; }
    std::optional<std::string> get_key() const override;
    void save_key(std::string_view key) override;  // always PermissionError
    void delete_key() override;                    // always PermissionError

  private:
    std::filesystem::path folder_;
    std::string name_;
};

inline constexpr const char* MSG_ENV_READ_ONLY = "Che do dev: sua khoa trong file .env";

// The key in a text the user pasted: quotes, a NAME= prefix of the three key entries and every
// white-space character removed. An empty result when nothing is left.
std::string clean_pasted_key(std::optional<std::string_view> text);

// Unicode white space at both ends removed (a copy). Exposed for the key window and tests.
std::string trim_unicode_space(std::string_view text);
bool is_unicode_space(char32_t c);

// Overwrites the bytes of `s` in a way the optimiser keeps, then empties it.
void wipe(std::string& s);

// Wipes a copy of a key when the scope ends, however it ends (a return, an exception).
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& key) : key_(&key) {}
    explicit WipeOnExit(std::optional<std::string>& key) : maybe_(&key) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        if (key_) wipe(*key_);
        if (maybe_ && *maybe_) wipe(**maybe_);
    }

  private:
    std::string* key_ = nullptr;
    std::optional<std::string>* maybe_ = nullptr;
};

}  // namespace kalvoora::keystore
