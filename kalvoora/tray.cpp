#include "kalvoora/tray.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "kalvoora/base.h"
#include "kalvoora/config.h"

namespace kalvoora::tray {

const std::vector<std::string> HOTKEY_CHOICES = {"ctrl+shift+space", "ctrl+alt+space",
                                                 "ctrl+alt+f9", "alt+shift+space"};

Colour Image::at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

// ---- the drawn microphone ----

namespace {

// How much of a pixel a shape covers, from the signed distance of the pixel's centre to the
// shape's edge (negative inside): a one-pixel ramp across the edge.
double coverage(double distance) {
    return std::clamp(0.5 - distance, 0.0, 1.0);
}

// Signed distance to an axis-aligned rectangle with rounded corners.
double rounded_rect_distance(double px, double py, double x0, double y0, double x1, double y1,
                             double radius) {
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    const double hx = (x1 - x0) / 2 - radius, hy = (y1 - y0) / 2 - radius;
    const double qx = std::abs(px - cx) - hx, qy = std::abs(py - cy) - hy;
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Distance to the outline of an ellipse with half-axes a and b: the nearest point, found by a few
// Newton steps on its angle from a first guess that is close for points near the curve.
double ellipse_outline_distance(double px, double py, double cx, double cy, double a, double b) {
    const double qx = px - cx, qy = py - cy;
    double t = std::atan2(a * qy, b * qx);
    for (int i = 0; i < 5; ++i) {
        const double sn = std::sin(t), cs = std::cos(t);
        const double g = qx * a * sn - qy * b * cs + (b * b - a * a) * sn * cs;
        const double dg = qx * a * cs + qy * b * sn + (b * b - a * a) * (cs * cs - sn * sn);
        if (std::abs(dg) < 1e-9) break;
        t -= g / dg;
    }
    return std::hypot(qx - a * std::cos(t), qy - b * std::sin(t));
}

}  // namespace

Image mic_icon(int size, Colour colour) {
    Image image;
    if (size <= 0) return image;
    image.width = image.height = size;
    image.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
    const double s = size / 64.0;
    const double lw = std::max(2, static_cast<int>(4 * s));
    const double half = lw / 2;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            // The head.
            double c =
                coverage(rounded_rect_distance(px, py, 22 * s, 6 * s, 42 * s, 38 * s, 10 * s));
            // The holder: the lower half of the ellipse in (14, 18)-(50, 48), cut flat where the
            // half ends.
            const double cy = 33 * s;
            const double arc =
                coverage(ellipse_outline_distance(px, py, 32 * s, cy, 18 * s, 15 * s) - half);
            c = std::max(c, arc * std::clamp(py - cy + 0.5, 0.0, 1.0));
            // The stem and the base: straight lines with flat ends.
            c = std::max(c, coverage(rounded_rect_distance(px, py, 32 * s - half, 48 * s,
                                                           32 * s + half, 56 * s, 0)));
            c = std::max(c, coverage(rounded_rect_distance(px, py, 22 * s, 57 * s - half, 42 * s,
                                                           57 * s + half, 0)));
            const auto a = static_cast<std::uint8_t>(std::lround(colour.a * c));
            if (a == 0) continue;  // outside stays (0, 0, 0, 0)
            const std::size_t i = (static_cast<std::size_t>(y) * size + x) * 4;
            image.pixels[i] = colour.r;
            image.pixels[i + 1] = colour.g;
            image.pixels[i + 2] = colour.b;
            image.pixels[i + 3] = a;
        }
    }
    return image;
}

// ---- the icon file ----

namespace {

struct DecodeError : std::runtime_error {
    DecodeError() : std::runtime_error("bad image data") {}
};

constexpr int MAX_SIDE = 1024;

std::uint32_t le16(const std::uint8_t* p) {
    return p[0] | (p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// Deflate (RFC 1951), enough for the PNG entries of an icon file; every read is bounded.
class Inflater {
  public:
    Inflater(const std::uint8_t* data, std::size_t size, std::size_t limit)
        : data_(data), size_(size), limit_(limit) {}

    std::vector<std::uint8_t> run() {
        bool last = false;
        while (!last) {
            last = bits(1) != 0;
            switch (bits(2)) {
                case 0:
                    stored();
                    break;
                case 1:
                    fixed();
                    break;
                case 2:
                    dynamic();
                    break;
                default:
                    throw DecodeError();
            }
        }
        return std::move(out_);
    }

  private:
    struct Huffman {
        std::array<std::uint16_t, 16> count{};
        std::vector<std::uint16_t> symbols;
    };

    unsigned bits(int n) {
        while (bit_count_ < n) {
            if (pos_ >= size_) throw DecodeError();
            bit_buffer_ |= static_cast<std::uint32_t>(data_[pos_++]) << bit_count_;
            bit_count_ += 8;
        }
        const unsigned v = bit_buffer_ & ((1u << n) - 1);
        bit_buffer_ >>= n;
        bit_count_ -= n;
        return v;
    }
    void put(std::uint8_t b) {
        if (out_.size() >= limit_) throw DecodeError();
        out_.push_back(b);
    }

    static Huffman make_code(const std::uint8_t* lengths, int n) {
        Huffman h;
        for (int i = 0; i < n; ++i) ++h.count[lengths[i]];
        h.count[0] = 0;
        int left = 1;
        for (int len = 1; len < 16; ++len) {
            left = (left << 1) - h.count[len];
            if (left < 0) throw DecodeError();  // more codes than the lengths allow
        }
        std::array<int, 16> offset{};
        for (int len = 1; len < 15; ++len) offset[len + 1] = offset[len] + h.count[len];
        h.symbols.assign(n, 0);
        for (int i = 0; i < n; ++i) {
            if (lengths[i] != 0) h.symbols[offset[lengths[i]]++] = static_cast<std::uint16_t>(i);
        }
        return h;
    }
    // Canonical codes: the codes of one length are consecutive, the first one following the last
    // code of the previous length shifted left.
    int decode(const Huffman& h) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len < 16; ++len) {
            code |= static_cast<int>(bits(1));
            const int count = h.count[len];
            if (code - first < count) return h.symbols[index + code - first];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        throw DecodeError();
    }

    void stored() {
        bit_buffer_ = 0;
        bit_count_ = 0;
        if (size_ - pos_ < 4) throw DecodeError();
        const std::uint32_t len = le16(data_ + pos_), nlen = le16(data_ + pos_ + 2);
        pos_ += 4;
        if ((len ^ 0xFFFF) != nlen || size_ - pos_ < len) throw DecodeError();
        for (std::uint32_t i = 0; i < len; ++i) put(data_[pos_++]);
    }

    void fixed() {
        std::array<std::uint8_t, 288> lit{};
        std::fill(lit.begin(), lit.begin() + 144, 8);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        std::fill(lit.begin() + 280, lit.end(), 8);
        std::array<std::uint8_t, 30> dist;
        dist.fill(5);
        codes(make_code(lit.data(), 288), make_code(dist.data(), 30));
    }

    void dynamic() {
        const int nlit = static_cast<int>(bits(5)) + 257, ndist = static_cast<int>(bits(5)) + 1;
        const int nclen = static_cast<int>(bits(4)) + 4;
        if (nlit > 286 || ndist > 30) throw DecodeError();
        static constexpr int ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
        std::array<std::uint8_t, 19> clen{};
        for (int i = 0; i < nclen; ++i) clen[ORDER[i]] = static_cast<std::uint8_t>(bits(3));
        const Huffman lencode = make_code(clen.data(), 19);
        std::array<std::uint8_t, 320> lengths{};
        int i = 0;
        while (i < nlit + ndist) {
            const int sym = decode(lencode);
            if (sym < 16) {
                lengths[i++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            int repeat = 0;
            if (sym == 16) {
                if (i == 0) throw DecodeError();
                value = lengths[i - 1];
                repeat = 3 + static_cast<int>(bits(2));
            } else if (sym == 17) {
                repeat = 3 + static_cast<int>(bits(3));
            } else {
                repeat = 11 + static_cast<int>(bits(7));
            }
            if (i + repeat > nlit + ndist) throw DecodeError();
            while (repeat-- > 0) lengths[i++] = value;
        }
        if (lengths[256] == 0) throw DecodeError();  // no end-of-block code
        codes(make_code(lengths.data(), nlit), make_code(lengths.data() + nlit, ndist));
    }

    void codes(const Huffman& lit, const Huffman& dist) {
        static constexpr std::uint16_t LEN_BASE[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr std::uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static constexpr std::uint16_t DIST_BASE[30] = {
            1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
            193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static constexpr std::uint8_t DIST_EXTRA[30] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                        4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                        9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            const int sym = decode(lit);
            if (sym < 256) {
                put(static_cast<std::uint8_t>(sym));
            } else if (sym == 256) {
                return;
            } else {
                const int li = sym - 257;
                if (li >= 29) throw DecodeError();
                const std::size_t len = LEN_BASE[li] + bits(LEN_EXTRA[li]);
                const int di = decode(dist);
                if (di >= 30) throw DecodeError();
                const std::size_t distance = DIST_BASE[di] + bits(DIST_EXTRA[di]);
                if (distance > out_.size()) throw DecodeError();
                for (std::size_t k = 0; k < len; ++k) put(out_[out_.size() - distance]);
            }
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t limit_;
    std::size_t pos_ = 0;
    std::uint32_t bit_buffer_ = 0;
    int bit_count_ = 0;
    std::vector<std::uint8_t> out_;
};

int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// 8-bit RGB or RGBA, not interlaced: what icon editors write.
Image decode_png(const std::uint8_t* p, std::size_t n) {
    static constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n < 8 || std::memcmp(p, SIGNATURE, 8) != 0) throw DecodeError();
    std::size_t pos = 8;
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    std::vector<std::uint8_t> idat;
    bool header = false, end = false;
    while (!end) {
        if (n - pos < 12) throw DecodeError();
        const std::uint32_t len = be32(p + pos);
        const std::string_view type(reinterpret_cast<const char*>(p + pos + 4), 4);
        if (len > n - pos - 12) throw DecodeError();
        const std::uint8_t* body = p + pos + 8;
        if (type == "IHDR") {
            if (len != 13) throw DecodeError();
            width = be32(body);
            height = be32(body + 4);
            const int depth = body[8], colour_type = body[9], interlace = body[12];
            if (depth != 8 || interlace != 0 || (colour_type != 2 && colour_type != 6)) {
                throw DecodeError();
            }
            channels = colour_type == 6 ? 4 : 3;
            header = true;
        } else if (type == "IDAT") {
            idat.insert(idat.end(), body, body + len);
        } else if (type == "IEND") {
            end = true;
        }
        pos += 12 + len;
    }
    if (!header || width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE ||
        idat.size() < 6) {
        throw DecodeError();
    }
    // zlib: a deflate stream behind a two-byte header, no preset dictionary.
    if ((idat[0] & 0x0F) != 8 || ((idat[0] << 8) | idat[1]) % 31 != 0 || (idat[1] & 0x20) != 0) {
        throw DecodeError();
    }
    const std::size_t stride = static_cast<std::size_t>(width) * channels;
    const std::size_t expected = (stride + 1) * height;
    const std::vector<std::uint8_t> raw =
        Inflater(idat.data() + 2, idat.size() - 2, expected).run();
    if (raw.size() != expected) throw DecodeError();
    std::vector<std::uint8_t> rows(stride * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* src = raw.data() + y * (stride + 1) + 1;
        std::uint8_t* row = rows.data() + y * stride;
        const std::uint8_t* up = y > 0 ? row - stride : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            const int a = i >= static_cast<std::size_t>(channels) ? row[i - channels] : 0;
            const int b = up ? up[i] : 0;
            const int c = up && i >= static_cast<std::size_t>(channels) ? up[i - channels] : 0;
            int predicted = 0;
            switch (filter) {
                case 0:
                    break;
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    predicted = (a + b) / 2;
                    break;
                case 4:
                    predicted = paeth(a, b, c);
                    break;
                default:
                    throw DecodeError();
            }
            row[i] = static_cast<std::uint8_t>(src[i] + predicted);
        }
    }
    Image image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0, j = 0; i < rows.size(); i += channels, j += 4) {
        image.pixels[j] = rows[i];
        image.pixels[j + 1] = rows[i + 1];
        image.pixels[j + 2] = rows[i + 2];
        image.pixels[j + 3] = channels == 4 ? rows[i + 3] : 255;
    }
    return image;
}

// A device-independent bitmap as icon files hold it: the header, bottom-up BGR(A) rows of twice
// the height, the colour rows followed by the 1-bit transparency mask.
Image decode_dib(const std::uint8_t* p, std::size_t n) {
    if (n < 40 || le32(p) < 40) throw DecodeError();
    const std::uint32_t header = le32(p);
    const auto width = static_cast<std::int32_t>(le32(p + 4));
    const auto height2 = static_cast<std::int32_t>(le32(p + 8));
    const std::uint32_t bpp = le16(p + 14), compression = le32(p + 16);
    if (width <= 0 || width > MAX_SIDE || height2 <= 0 || height2 / 2 > MAX_SIDE ||
        height2 % 2 != 0 || (bpp != 32 && bpp != 24) || compression != 0 || header > n) {
        throw DecodeError();
    }
    const int height = height2 / 2;
    const std::size_t stride = ((static_cast<std::size_t>(width) * bpp + 31) / 32) * 4;
    const std::size_t mask_stride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
    const std::uint8_t* colours = p + header;
    const std::uint8_t* mask = colours + stride * height;
    const bool has_mask = n - header >= stride * height + mask_stride * height;
    if (n - header < stride * height) throw DecodeError();
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    bool any_alpha = false;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = colours + stride * (height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* px = row + x * (bpp / 8);
            std::uint8_t* out = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            out[0] = px[2];
            out[1] = px[1];
            out[2] = px[0];
            out[3] = bpp == 32 ? px[3] : 255;
            any_alpha = any_alpha || (bpp == 32 && px[3] != 0);
        }
    }
    // Without an alpha channel (or an all-zero one) the mask says which pixels are transparent.
    if (bpp == 24 || !any_alpha) {
        if (!has_mask) throw DecodeError();
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* row = mask + mask_stride * (height - 1 - y);
            for (int x = 0; x < width; ++x) {
                const bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
                image.pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3] =
                    transparent ? 0 : 255;
            }
        }
    }
    return image;
}

}  // namespace

std::optional<Image> decode_ico(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n < 6 || le16(p) != 0 || le16(p + 2) != 1) return std::nullopt;
    const std::uint32_t count = le16(p + 4);
    if (n < 6 + 16 * static_cast<std::size_t>(count)) return std::nullopt;
    struct Entry {
        int side;
        std::uint32_t size, offset;
    };
    std::vector<Entry> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = p + 6 + 16 * i;
        const int side = std::max(e[0] == 0 ? 256 : e[0], e[1] == 0 ? 256 : e[1]);
        entries.push_back({side, le32(e + 8), le32(e + 12)});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.side > b.side; });
    for (const Entry& e : entries) {
        if (e.offset > n || e.size > n - e.offset) continue;
        try {
            const std::uint8_t* data = p + e.offset;
            if (e.size >= 8 && data[0] == 0x89 && data[1] == 'P') return decode_png(data, e.size);
            return decode_dib(data, e.size);
        } catch (const DecodeError&) {
            // A damaged entry: try the next smaller one.
        }
    }
    return std::nullopt;
}

Image load_program_icon(const std::filesystem::path& ico_path) {
    try {
        if (auto image = decode_ico(base::read_file(ico_path))) return *std::move(image);
    } catch (const std::exception&) {
        // Missing or unreadable: drawn instead.
    }
    return mic_icon(256, TEAL);
}

// ---- texts and the menu ----

std::string saved_keys_text(const std::vector<std::string>& saved) {
    std::string entries;
    for (const auto& [id, name] : config::PROVIDER_NAMES) {
        if (std::find(saved.begin(), saved.end(), id) == saved.end()) continue;
        if (!entries.empty()) entries += ", ";
        entries += "✓ " + name;
    }
    return entries.empty() ? "Chưa lưu khoá nào" : "Đã lưu: " + entries;
}

std::string tooltip_text(bool recording) {
    return std::string(config::APP_NAME) + (recording ? " – đang nghe" : "");
}

std::string win32_menu_label(std::string_view label) {
    std::string out;
    for (char c : label) {
        if (c == '&') out += '&';
        out += c;
    }
    return out;
}

namespace {

using Getter = std::function<std::string()>;
using Setter = std::function<void(const std::string&)>;

MenuItem separator() {
    MenuItem m;
    m.kind = MenuItem::Kind::separator;
    return m;
}

MenuItem command(std::string label, std::function<void()> action) {
    MenuItem m;
    m.label = std::move(label);
    m.action = std::move(action);
    return m;
}

// One radio item per choice; `current` is read once, the choice's setter bound per item.
MenuItem radio_submenu(std::string label, const config::LabelTable& choices, const Getter& get,
                       const Setter& set) {
    MenuItem sub;
    sub.kind = MenuItem::Kind::submenu;
    sub.label = std::move(label);
    const std::optional<std::string> current = get ? std::optional(get()) : std::nullopt;
    for (const auto& [id, text] : choices) {
        MenuItem m =
            command(text, set ? std::function<void()>([set, id = id] { set(id); }) : nullptr);
        m.mark = MenuItem::Mark::radio;
        m.checked = current == id;
        sub.items.push_back(std::move(m));
    }
    return sub;
}

}  // namespace

Menu build_menu(const app::TrayCallbacks& cb) {
    Menu menu;
    const bool recording = cb.is_recording && cb.is_recording();
    MenuItem toggle = command(recording ? "Dừng & dán" : "Bắt đầu nói", cb.on_toggle);
    toggle.is_default = true;
    menu.push_back(std::move(toggle));
    menu.push_back(separator());
    menu.push_back(radio_submenu("Chế độ", config::MODE_LABELS, cb.get_mode, cb.set_mode));
    MenuItem providers =
        radio_submenu("Bộ nghe", config::PROVIDER_LABELS, cb.get_provider, cb.set_provider);
    providers.items.push_back(separator());
    MenuItem saved = command(
        saved_keys_text(cb.get_saved ? cb.get_saved() : std::vector<std::string>{}), nullptr);
    saved.enabled = false;
    providers.items.push_back(std::move(saved));
    menu.push_back(std::move(providers));
    menu.push_back(
        radio_submenu("Ngôn ngữ", config::LANGUAGE_LABELS, cb.get_language, cb.set_language));
    config::LabelTable hotkeys;
    for (const auto& h : HOTKEY_CHOICES)
        hotkeys.emplace_back(h, cb.hotkey_label ? cb.hotkey_label(h) : h);
    menu.push_back(radio_submenu("Phím tắt", hotkeys, cb.get_hotkey, cb.set_hotkey));
    MenuItem autostart = command("Tự mở khi bật máy", cb.toggle_autostart);
    autostart.mark = MenuItem::Mark::check;
    autostart.checked = cb.get_autostart && cb.get_autostart();
    menu.push_back(std::move(autostart));
    menu.push_back(separator());
    menu.push_back(command("Dán lại lần trước", cb.on_repaste));
    menu.push_back(command("Lịch sử", cb.on_history));
    menu.push_back(command("Từ riêng…", cb.on_own_words));
    menu.push_back(separator());
    menu.push_back(command("Đổi khoá…", cb.on_change_key));
    menu.push_back(command("Cách dùng", cb.on_guide));
    menu.push_back(command("Thoát", cb.on_quit));
    return menu;
}

const MenuItem* default_item(const Menu& menu) {
    for (const auto& m : menu) {
        if (m.is_default) return &m;
    }
    return nullptr;
}

}  // namespace kalvoora::tray
