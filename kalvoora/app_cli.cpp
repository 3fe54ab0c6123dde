// The command line and the whole program: parsing, the start-up checks in their order, the App.
#include "kalvoora/app_cli.h"

#include <CLI/CLI.hpp>

#include <sstream>

#include "kalvoora/app.h"
#include "kalvoora/base.h"
#include "kalvoora/config.h"
#include "kalvoora/keystore.h"
#include "kalvoora/legacy.h"
#include "kalvoora/logsetup.h"
#include "kalvoora/paths.h"
#include "kalvoora/realtime.h"
#include "kalvoora/instance.h"

namespace kalvoora::app {
namespace {

const logsetup::Logger log{"kalvoora"};

}  // namespace

const std::vector<std::string> KEY_CHECK_CHOICES = {"ok",       "ok_limited", "invalid",
                                                    "no_quota", "network",    "other"};

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    CLI::App cli{"Vozari: go tieng Viet bang giong noi", "kalvo-ora"};
    cli.allow_extras();
    // The usage goes with every command-line error.
    cli.failure_message(CLI::FailureMessage::help);
    double exit_after = 0;
    std::string test_key_check;
    auto* exit_opt = cli.add_option("--exit-after", exit_after, "(de thu) tu thoat sau N giay");
    exit_opt->type_name("N");
    auto* check_opt = cli.add_option("--test-key-check", test_key_check)
                          ->check(CLI::IsMember(KEY_CHECK_CHOICES))
                          ->group("");  // hidden from the usage
    // The Run key's command carries it; users never type it.
    auto* autostart_opt = cli.add_flag(paths::AUTOSTART_ARGUMENT)->group("");
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        cli.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = cli.exit(e, out, err);
        result.out = out.str();
        result.err = err.str();
        // Help (and version) are successes; every other failure is a malformed command line.
        result.exit_status = code == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
        return result;
    }
    if (exit_opt->count() > 0) result.exit_after = exit_after;
    if (check_opt->count() > 0) result.test_key_check = test_key_check;
    result.autostart = autostart_opt->count() > 0;
    return result;
}

int main(const std::vector<std::string>& args) {
    const CommandLine cli = parse_command_line(args);
    if (cli.exit_status) {
        print_to_console(cli.out, cli.err);
        return *cli.exit_status;
    }
    paths::Layout layout;
    try {
        layout = paths::current_layout();
    } catch (const std::exception& e) {
        // No log yet: the data folder is where it would be.
        print_to_console("", std::string("Vozari: ") + e.what() + "\n");
        return 1;
    }
    logsetup::setup_logging(layout.log_path());
    // The single-instance lock, the predecessor's hand-over and DPI awareness come here, in
    // that order, before the App loads the settings.
    if (!instance::acquire_single_instance()) {
        log.info("Da co mot ban Vozari dang chay -> thoat");
        instance::message_box(std::string(config::APP_NAME) +
                                " đang chạy rồi.\nXem biểu tượng micro ở góc phải thanh Taskbar.",
                            config::APP_NAME);
        return 0;
    }
    // The predecessor: closed if it runs (an elevated copy, whose mutex cannot be opened,
    // counts as running), then both of its names held so that a copy started later ends
    // itself, and its data moved before the settings are first loaded.
    if (!legacy::clear_legacy_instances(
            [](const std::string& name) { return instance::mutex_exists(name); })) {
        log.info("Ban cu Kalvo Ora van dang chay (khong tat duoc) -> thoat");
        instance::message_box(
            "Bản cũ Kalvo Ora vẫn đang chạy.\nBấm chuột phải vào icon micro của "
            "Kalvo Ora → Thoát, rồi mở lại " +
                std::string(config::APP_NAME) + ".",
            config::APP_NAME);
        return 0;
    }
    for (const char* name : legacy::LEGACY_MUTEXES) instance::hold_mutex(name);
    if (!layout.dev_mode) {
        const std::string moved =
            legacy::migrate_data(legacy::legacy_data_dir(base::get_env("APPDATA")), layout.data_dir,
                                 [](const std::filesystem::path& key_file) {
                                     return keystore::DpapiKeyStore(key_file).get_key();
                                 });
        if (moved != legacy::NONE) log.info("Chuyen du lieu tu Kalvo Ora: %s", moved.c_str());
    }
    // Before the overlay creates the first window.
    instance::set_dpi_aware();
    try {
        // Never destroyed: background threads may use it until the process ends.
        App* app = new App(layout, cli.test_key_check, make_desktop());
        app->start(cli.exit_after, cli.autostart);
        // A streaming session cancelled by quitting may still be leaving its connection: its
        // threads must not run on while the process tears down the log they write to.
        if (!realtime::join_all_sessions(realtime::EXIT_WAIT_SECONDS))
            log.info("Streaming chua dong xong khi thoat");
    } catch (...) {
        log.exception(std::current_exception(), "Vozari bi loi khi chay");
        return 1;
    }
    return 0;
}

}  // namespace kalvoora::app
