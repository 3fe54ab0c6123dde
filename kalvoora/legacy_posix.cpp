// The native build: no Windows system folder and no taskkill; links are symbolic links.
#include <cerrno>
#include <system_error>

#include "kalvoora/legacy.h"

namespace kalvoora::legacy {

namespace fs = std::filesystem;

void remove_tree(const fs::path& folder) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (ec) return;
    if (fs::is_directory(status)) {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            remove_tree(it->path());
        }
    }
    fs::remove(folder, ec);  // a link goes as a link
}

fs::path system_program(const std::string& file_name) {
    return fs::path("/usr/bin") / file_name;
}

void run_hidden(const fs::path& program, const std::vector<std::string>&, double) {
    throw std::system_error(ENOENT, std::generic_category(),
                            "khong chay duoc " + base::path_text(program) + " tren he nay");
}

}  // namespace kalvoora::legacy
