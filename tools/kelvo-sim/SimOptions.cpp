/*
 * Turns kelvo-sim's command line and the values files it names into a ParsedArguments.
 * ParseArguments walks the arguments once; each --set text, and each line ParseValuesText cuts
 * from a values file, goes through ParsePreset, which splits OFFSET:TYPE=VALUE and has the value
 * encoded as little-endian bytes. Presets collect in the order they are met, while a repeated
 * single-value option replaces its earlier value. A text that is refused raises Exception with a
 * message quoting it, so nothing half parsed reaches the caller.
 */
#include "tools/kelvo-sim/SimOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/core/SysUtils.h"
#include "tools/kelvo-sim/SimFlightGear.h"

namespace kelvo::sim {

namespace {

constexpr std::size_t kMaxValuesFileBytes = 1 << 20;

// Compares plain chars, so a byte above 127, which may be a negative char, is simply no digit;
// std::isxdigit would need a cast first.
bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 1 to 8 hexadecimal digits, with "0x" in front when required.
std::optional<std::uint32_t> ParseHex32(std::string_view text, bool prefixRequired) {
    // A bare "0x" does not count as a prefix. It then fails either here, when the prefix is
    // required, or at the 'x' in the digit loop.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    } else if (prefixRequired) {
        return std::nullopt;
    }
    // Eight digits fill the 32 bits exactly, so the shift below cannot push a digit out and needs
    // no overflow test.
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (!IsHexDigit(c)) {
            return std::nullopt;
        }
        // IsHexDigit has passed, so anything above '9' is a letter; setting bit 0x20 makes it
        // lower case. 'F' becomes 'f', and 'f' - 'a' + 10 gives 15.
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// A decimal or "0x" hexadecimal integer with an optional '-', as a sign and a magnitude.
bool ParseInteger(std::string_view text, bool& negative, std::uint64_t& magnitude) {
    // The sign comes off before the prefix is looked for, so "-0x10" is accepted and gives 16 with
    // negative set. A '+' is not accepted. "-0" leaves negative set with magnitude 0, which
    // callers have to allow for.
    negative = !text.empty() && text[0] == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    int base = 10;
    // Only "0x" changes the base: a leading zero does not mean octal, so "010" is ten.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return false;
    }
    magnitude = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && IsHexDigit(c)) {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return false;
        }
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With 1844674407370955161 read so far, a next digit 5 gives exactly 2^64 - 1 and passes;
        // for 6 the limit drops to 1844674407370955160 and the text is refused.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) /
                            static_cast<unsigned>(base)) {
            return false;
        }
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    return true;
}

// Shifting instead of copying memory gives the same bytes on any host. Bytes above `width` are
// dropped, which is how a negative value held in 64 bits is cut down to its type: -2 as s16
// becomes FE FF.
void AppendLE(std::vector<std::uint8_t>& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// ParsePreset sends every type here that is not str, f32 or f64, so this is also where an unknown
// type ends up, and why the last message lists those three too.
std::vector<std::uint8_t> EncodeInteger(std::string_view type, std::string_view text) {
    struct IntegerType {
        const char* name;
        int width;
        bool isSigned;
    };
    static constexpr IntegerType kTypes[] = {
        {"u8", 1, false},  {"s8", 1, true},  {"u16", 2, false}, {"s16", 2, true},
        {"u32", 4, false}, {"s32", 4, true}, {"u64", 8, false}, {"s64", 8, true}};
    for (const IntegerType& candidate : kTypes) {
        if (type != candidate.name) {
            continue;
        }
        bool negative = false;
        std::uint64_t magnitude = 0;
        if (!ParseInteger(text, negative, magnitude)) {
            throw Exception("\"" + std::string(text) + "\" is not an integer");
        }
        const int bits = candidate.width * 8;
        // 64 bits are a case of their own because shifting a 64-bit value by 64 is undefined.
        const std::uint64_t unsignedMax =
            bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
        // A signed type reaches one further below zero than above: for s8, 255 >> 1 gives 127
        // upwards and 128 downwards. An unsigned type has a negative limit of 0, so "-0" passes
        // and "-1" does not.
        const std::uint64_t positiveMax = candidate.isSigned ? unsignedMax >> 1 : unsignedMax;
        const std::uint64_t negativeMax = candidate.isSigned ? (unsignedMax >> 1) + 1 : 0;
        if ((!negative && magnitude > positiveMax) || (negative && magnitude > negativeMax)) {
            throw Exception("\"" + std::string(text) + "\" is out of range for " +
                            std::string(type));
        }
        // Two's complement done in unsigned arithmetic, so the lowest s64 works as well: its
        // magnitude 2^63 does not fit a positive int64_t and could not be negated there.
        const std::uint64_t value = negative ? ~magnitude + 1 : magnitude;
        std::vector<std::uint8_t> bytes;
        AppendLE(bytes, value, candidate.width);
        return bytes;
    }
    throw Exception("unknown type \"" + std::string(type) +
                    "\" (one of u8 s8 u16 s16 u32 s32 u64 s64 f32 f64 str)");
}

std::vector<std::uint8_t> EncodeFloat(std::string_view type, std::string_view text) {
    // strtod needs a terminating NUL, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE could
    // otherwise be taken for this call's.
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    // strtod skips leading blanks, which an integer preset does not; isspace wants the byte as
    // unsigned char, or a byte above 127 would be a negative index.
    if (copy.empty() || end != copy.c_str() + copy.size() ||
        std::isspace(static_cast<unsigned char>(copy[0])) != 0) {
        throw Exception("\"" + copy + "\" is not a number");
    }
    // A finite text whose value the type cannot hold is refused, as an integer out of range is;
    // strtod and the narrowing to float would otherwise turn it into an infinity. A written
    // "inf" stays allowed, and so does a value too small to tell from zero.
    const bool overflow =
        (errno == ERANGE && std::isinf(value)) ||
        (type == "f32" && std::isfinite(value) && std::isinf(static_cast<float>(value)));
    // 1e39 fits f64 but is refused for f32, and 1e400 is refused for both. 1e-400 may set ERANGE
    // too, but its value is not infinite, so it passes.
    if (overflow) {
        throw Exception("\"" + copy + "\" is out of range for " + std::string(type));
    }
    std::vector<std::uint8_t> bytes;
    if (type == "f32") {
        const auto narrow = static_cast<float>(value);
        std::uint32_t raw;
        // memcpy takes the bit pattern without breaking the aliasing rules; 1.0 is 0x3F800000 and
        // is stored as 00 00 80 3F.
        std::memcpy(&raw, &narrow, sizeof raw);
        AppendLE(bytes, raw, 4);
    } else {
        std::uint64_t raw;
        std::memcpy(&raw, &value, sizeof raw);
        AppendLE(bytes, raw, 8);
    }
    return bytes;
}

std::string ReadValuesFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw Exception("cannot read the values file \"" + path + "\"");
    }
    // Asks for one byte more than allowed: a file of exactly 1 MiB leaves that byte unread and
    // passes, a longer one fills it and is refused without being read to its end.
    std::string text(kMaxValuesFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eofbit and failbit, which is the normal case here, so
    // only badbit counts as an error.
    if (file.bad()) {
        throw Exception("cannot read the values file \"" + path + "\"");
    }
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxValuesFileBytes) {
        throw Exception("the values file \"" + path + "\" is larger than 1 MiB");
    }
    return text;
}

}  // namespace

// Splits at the first colon and the first equals sign, so a str value may contain both:
// "0x0570:str=a:b=c" stores "a:b=c". For example, "0x0330:u16=16208" gives offset 0x0330 and the
// bytes 50 3F. Blanks around the offset or the type are not skipped and make the text fail.
Preset ParsePreset(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::size_t equals = text.find('=');
    if (colon == std::string_view::npos || equals == std::string_view::npos || equals < colon) {
        throw Exception("\"" + std::string(text) + "\" is not OFFSET:TYPE=VALUE");
    }
    const std::optional<std::uint32_t> offset = ParseHex32(text.substr(0, colon), true);
    if (!offset) {
        throw Exception("\"" + std::string(text.substr(0, colon)) +
                        "\" is not a hexadecimal offset such as 0x0570");
    }
    const std::string_view type = text.substr(colon + 1, equals - colon - 1);
    const std::string_view value = text.substr(equals + 1);
    Preset preset;
    preset.offset = *offset;
    if (type == "str") {
        preset.bytes.assign(value.begin(), value.end());
        // The NUL counts towards the size checked below, and an empty str value still writes this
        // one byte.
        preset.bytes.push_back(0);
    } else if (type == "f32" || type == "f64") {
        preset.bytes = EncodeFloat(type, value);
    } else {
        preset.bytes = EncodeInteger(type, value);
    }
    // The sum is made in 64 bits, as offsets up to 0xFFFFFFFF get this far and could wrap to a
    // small number in 32. A u16 at 0xFFFE just fits; at 0xFFFF it is refused.
    if (std::uint64_t{preset.offset} + preset.bytes.size() > kOffsetSpaceSize) {
        throw Exception("\"" + std::string(text) + "\" does not fit below offset 0x10000");
    }
    return preset;
}

// Stops at the first bad line. `sourceName` serves only to name the source in that error.
std::vector<Preset> ParseValuesText(std::string_view text, std::string_view sourceName) {
    std::vector<Preset> presets;
    int lineNumber = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number in an error is the
        // line's place in the file.
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline leaves `end` at npos; substr(0, npos) has then taken the
        // whole rest, and emptying `text` ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The cut is made wherever the '#' stands, even inside a str value; a value containing one
        // can be given only with --set.
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        const std::string trimmed = Trim(line);
        if (trimmed.empty()) {
            continue;
        }
        try {
            presets.push_back(ParsePreset(trimmed));
        } catch (const Exception& error) {
            throw Exception(std::string(sourceName) + " line " + std::to_string(lineNumber) + ": " +
                            error.Message());
        }
    }
    return presets;
}

// `args` must not include the program's name, since the first item is already read as an option.
// --help does not end the walk, so a bad argument after it still raises.
ParsedArguments ParseArguments(const std::vector<std::string>& args) {
    ParsedArguments parsed;
    SimOptions& options = parsed.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Moves `i` on to the value, so the loop does not read it as an option; call it once per
        // option. `arg` stays bound to the option's own item, so later messages still name the
        // option. The value is taken as it stands: "--class --flight" names the class "--flight".
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw Exception(arg + " needs a value");
            }
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--class") {
            options.className = value();
            if (options.className.empty()) {
                throw Exception("--class needs a non-empty name");
            }
        } else if (arg == "--version" || arg == "--kind-word") {
            const std::string& text = value();
            const std::optional<std::uint32_t> word = ParseHex32(text, false);
            if (!word) {
                throw Exception(arg + " needs a hexadecimal 32-bit value, not \"" + text + "\"");
            }
            (arg == "--version" ? options.version : options.kindWord) = *word;
        } else if (arg == "--answer") {
            const std::string& text = value();
            bool negative = false;
            std::uint64_t magnitude = 0;
            // Accepts the int64_t range, -2^63 to 2^63 - 1. ParseInteger has to run first, as it
            // sets the sign and magnitude the limit is chosen and tested by.
            if (!ParseInteger(text, negative, magnitude) ||
                magnitude > (negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1)) {
                throw Exception("--answer needs an integer, not \"" + text + "\"");
            }
            options.answer = static_cast<std::int64_t>(negative ? ~magnitude + 1 : magnitude);
        } else if (arg == "--no-answer") {
            options.answer.reset();
        } else if (arg == "--set") {
            options.presets.push_back(ParsePreset(value()));
        } else if (arg == "--values") {
            const std::string& path = value();
            // The file's text lives only for this call; each preset owns its bytes, so it can be
            // moved into the list, at this option's place among the --set ones.
            for (Preset& preset : ParseValuesText(ReadValuesFile(path), path)) {
                options.presets.push_back(std::move(preset));
            }
        } else if (arg == "--exchange-cost") {
            const std::string& text = value();
            bool negative = false;
            std::uint64_t magnitude = 0;
            // Up to 10 s: enough for any frame, and a typo cannot make every exchange time out.
            if (!ParseInteger(text, negative, magnitude) || negative || magnitude > 10'000'000) {
                throw Exception("--exchange-cost needs microseconds from 0 to 10000000, not \"" +
                                text + "\"");
            }
            options.exchangeCost = std::chrono::microseconds(magnitude);
        } else if (arg == "--flight") {
            options.flight = true;
        } else if (arg == "--source") {
            options.source = value();
            ParseFlightGearSource(options.source);  // refuses a bad one here, with the others
        } else {
            throw Exception("unknown argument \"" + arg + "\"");
        }
    }
    // Checked after the loop, so the two are refused in either order.
    if (options.flight && !options.source.empty()) {
        throw Exception("--flight and --source exclude each other");
    }
    return parsed;
}

// The defaults and the type list are plain text here, not taken from SimOptions or the type table,
// so a change there has to be repeated in this text.
std::string UsageText() {
    return "usage: kelvo-sim [--class NAME] [--version HEX] [--kind-word HEX] [--answer N]\n"
           "                 [--no-answer] [--set OFFSET:TYPE=VALUE]... [--values FILE] "
           "[--flight]\n"
           "                 [--source flightgear[:HOST[:PORT]]]\n"
           "                 [--exchange-cost MICROSECONDS]\n"
           "\n"
           "A stand-in for the flight simulator's interface module: hosts its window and serves\n"
           "reads and writes of a 64 KiB offset space until SIGINT or SIGTERM.\n"
           "\n"
           "  --class NAME        window class (default UIPCMAIN; the other one is FS98MAIN)\n"
           "  --version HEX       interface version at 0x3304 (default 19980005)\n"
           "  --kind-word HEX     word at 0x3308: FADE in the high half, the kind low "
           "(default FADE0001)\n"
           "  --answer N          answer N instead of 1 after serving a request block\n"
           "  --no-answer         never answer the request message\n"
           "  --set OFFSET:TYPE=VALUE\n"
           "                      preset value; OFFSET hexadecimal with 0x, TYPE one of\n"
           "                      u8 s8 u16 s16 u32 s32 u64 s64 f32 f64 str (little-endian;\n"
           "                      str writes the text and one NUL)\n"
           "  --values FILE       presets from a file, one OFFSET:TYPE=VALUE a line, # comments\n"
           "  --flight            move common instrument values at 20 Hz on top of the presets;\n"
           "                      what a pilot sets (altimeter setting, heading bug, course,\n"
           "                      radios) starts as preset, or at a default, and then changes\n"
           "                      only by writes\n"
           "  --source flightgear[:HOST[:PORT]]\n"
           "                      take those values from FlightGear's property interface\n"
           "                      (default 127.0.0.1:5401); the window is up only while\n"
           "                      FlightGear answers\n"
           "  --exchange-cost MICROSECONDS\n"
           "                      answer each message that long after it arrived, as a busy\n"
           "                      simulator does (default 0)\n"
           "\n"
           "The runtime directory is $KELVO_IPC_DIR when set. Prints \"kelvo-sim ready: ...\" "
           "once\n"
           "the window can be found. Exit codes: 0 stopped by a signal, 1 cannot start, 2 bad "
           "arguments.\n";
}

}  // namespace kelvo::sim
