/*
 * Turns the arguments after --live into one request or a watch on the live port, and its answers
 * into text and an exit code. RunLiveCommand checks the whole command line before it connects,
 * then hands the open client to Get, Set, Status or a Watch. Requests carry an id counted from 1
 * in argument order, and that id leads an answer back to its value. Connection failures arrive as
 * PanelClientError and are turned into a message and an exit code in one place, the handler at the
 * end of RunLiveCommand.
 */
#include "tools/kelvo-panel/LiveCommand.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "tools/kelvo-panel/LiveClient.h"

namespace kelvo {

// The port 3012 and the timeout 2000 named here repeat the defaults in LiveOptions, and the range
// 1 to 60 repeats the --hz bounds in RunLiveCommand, so a change to one needs the other. The rate
// of 20 is the server's own: no rate is sent unless --hz is given.
const char* const kLiveUsage =
    R"(
--live asks the live port instead (default --port 3012; docs/PROTOCOL.md, "the live port"),
with one COMMAND:

  get VALUE...            each value once, one line each
  sub VALUE... [--hz N] [--count N]
                          the values as the server pushes them, at most N times a second each
                          (1 to 60, default 20), redrawn in place on a terminal; without a
                          terminal one line per push ("VALUE TEXT"), "VALUE stale" while the
                          simulator link is down and "link STATE" when it changes. Until Ctrl-C,
                          or until N pushes with --count
  set VALUE NEW           writes NEW (a number, or the text for type 7) and prints "ok" once the
                          simulator has it; the server's rules decide ([LIVE] WRITE, WRITEFROM,
                          WRITABLE)
  status [--pretty]       the server's diagnostics, one line of JSON; laid out on a terminal or
                          with --pretty

VALUE is offset,size,type as for the panel ports, with type 6 unsigned 32-bit. An error answer
prints "error CODE TEXT" in the value's place; --timeout (default 2000) is how long to wait for
each answer, "no answer" when none comes.
)";

namespace {

using namespace std::chrono;

// These numbers become the program's exit code as listed at RunLiveCommand's declaration, so
// renumbering them changes what calling scripts see.
enum ExitCode {
    kDone = 0,
    kErrorAnswer = 1,
    kBadArguments = 2,
    kCannotConnect = 3,
    kConnectionLost = 4,
};

constexpr std::uint16_t kDefaultLivePort = 3012;

// Set by the signal handler and read by the loop in Watch::Run. It is atomic because the signal
// can arrive between any two steps of that loop, and it is not cleared again once set.
std::atomic<bool> stopRequested{false};

void OnStop(int) {
    stopRequested = true;
}

// The numbers are all long so that the one table of bounds in RunLiveCommand can point at
// whichever of them an option fills.
struct LiveOptions {
    std::string Host = "127.0.0.1";
    long Port = kDefaultLivePort;
    long TimeoutMs = 2000;
    long Hz = 0;     // 0: the server's default
    long Count = 0;  // 0: until stopped
    bool Pretty = false;
    std::string Command;
    std::vector<std::string> Words;  // after the command
};

// Takes the whole text or nothing: "20" gives 20, while "20x" leaves the end pointer at the x and
// an empty text leaves it at the start, and both are refused. Both limits are included in the
// range. Besides options it also parses the ids in server lines.
std::optional<long> ParseCount(const std::string& text, long min, long max) {
    char* end = nullptr;
    // strtol reports a number too large for long through errno but does not clear it on success,
    // so an older error left there would make a good number look bad.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// The answer's text in a value's place: the value, "ok", or the error.
std::string AnswerText(const LiveLine& answer) {
    // The rest of an "err" line already holds code and text, so only the word in front changes.
    if (answer.Word == "err") {
        return "error " + answer.Rest;
    }
    if (answer.Word == "ok") {
        return "ok";
    }
    return answer.Rest;
}

// Answers are printed in argument order whatever order they arrive in, because the second loop
// waits for id 1, then 2, and so on. Every value has its own full timeout: three silent ones at
// the default 2000 ms can take 6 seconds. One failed value makes the exit code 1, but the others
// are still asked and printed.
int Get(LiveClient& client, const LiveOptions& options) {
    // Every get goes out at once: the answers carry their ids, so they need not wait in turn.
    for (std::size_t i = 0; i < options.Words.size(); ++i) {
        client.SendLine("get " + std::to_string(i + 1) + " " + options.Words[i]);
    }
    int code = kDone;
    for (std::size_t i = 0; i < options.Words.size(); ++i) {
        const auto answer =
            client.WaitAnswer(std::to_string(i + 1), milliseconds(options.TimeoutMs));
        std::cout << (answer ? AnswerText(*answer) : std::string("no answer")) << '\n';
        if (!answer || answer->Word != "val") {
            code = kErrorAnswer;
        }
    }
    return code;
}

// Relies on RunLiveCommand having made sure of at least two words: Words[0] is the value's name
// and the rest is what to write. A call with one request can use the fixed id 1.
int Set(LiveClient& client, const LiveOptions& options) {
    // A text (type 7) is the rest of the line: the words after the value, one blank between.
    std::string line = "set 1 " + options.Words[0];
    for (std::size_t i = 1; i < options.Words.size(); ++i) {
        line += " " + options.Words[i];
    }
    client.SendLine(line);
    const auto answer = client.WaitAnswer("1", milliseconds(options.TimeoutMs));
    std::cout << (answer ? AnswerText(*answer) : std::string("no answer")) << '\n';
    // Only "ok" counts as written; a missing answer or another word gives exit code 1.
    return answer && answer->Word == "ok" ? kDone : kErrorAnswer;
}

int Status(LiveClient& client, const LiveOptions& options) {
    client.SendLine("status 1");
    const auto answer = client.WaitAnswer("1", milliseconds(options.TimeoutMs));
    if (!answer) {
        std::cout << "no answer\n";
        return kErrorAnswer;
    }
    // A refusal comes back under the same id with another word, and must not reach PrettyJson as
    // if it were JSON.
    if (answer->Word != "status") {
        std::cout << AnswerText(*answer) << '\n';
        return kErrorAnswer;
    }
    // A pipe gets the JSON as the single line the server sent, so that a script can read it by
    // lines, unless --pretty asks otherwise.
    const bool pretty = options.Pretty || ::isatty(STDOUT_FILENO) != 0;
    std::cout << (pretty ? PrettyJson(answer->Rest) : answer->Rest) << '\n';
    return kDone;
}

// One subscribed value as the watch shows it.
struct Watched {
    std::string Name;  // OFFSET,SIZE,TYPE as given
    std::string Text;  // the value last pushed, empty before the first
    bool Stale = false;
};

// Subscribes to the values and shows their pushes until a signal, the push count or a refused
// subscription ends it. Run reads lines, Take applies one to values_, and Draw shows the result.
// It keeps references to the client and the options, so both must outlive it.
class Watch {
  public:
    Watch(LiveClient& client, const LiveOptions& options)
        : client_(client), options_(options), terminal_(::isatty(STDOUT_FILENO) != 0) {
        // The place in values_ fixes the id: element 0 is subscribed as id 1. The vector must not
        // be reordered or grow afterwards, since Find returns pointers into it.
        for (const std::string& name : options.Words) {
            values_.push_back({name, "", false});
            width_ = std::max(width_, name.size());
        }
    }

    // The handlers are set before the first subscription goes out, so that an early Ctrl-C also
    // ends in the normal way with exit code 0.
    int Run() {
        std::signal(SIGINT, OnStop);
        std::signal(SIGTERM, OnStop);
        for (std::size_t i = 0; i < values_.size(); ++i) {
            client_.SendLine("sub " + std::to_string(i + 1) + " " + values_[i].Name +
                             (options_.Hz > 0 ? " " + std::to_string(options_.Hz) : ""));
        }
        Draw();
        // Short waits, so that Ctrl-C ends the watch at once even when no push comes.
        while (!stopRequested && (options_.Count == 0 || pushes_ < options_.Count)) {
            const auto text = client_.ReadLine(milliseconds(200));
            if (!text) {
                continue;
            }
            // Take answers kDone for "go on watching", so another code ends the watch and becomes
            // the exit code.
            if (const int code = Take(LiveLine::Parse(*text)); code != kDone) {
                return code;
            }
        }
        return kDone;
    }

  private:
    // The value a line names by its id, or nothing for another id.
    Watched* Find(const std::string& id) {
        // With three values, id "3" gives index 2, while "0", "4" or "x" give a null pointer. Take
        // tests for that, so a line with an unknown id changes no value.
        const auto index = ParseCount(id, 1, static_cast<long>(values_.size()));
        return index ? &values_[static_cast<std::size_t>(*index - 1)] : nullptr;
    }

    int Take(const LiveLine& line) {
        Watched* value = Find(line.Id);
        // The state itself is not stored here: on a terminal the Draw below reads it from the
        // client for the header row.
        if (line.Word == "link") {
            if (!terminal_) {
                std::printf("link %s\n", line.Rest.c_str());
            }
        } else if (line.Word == "val" && value) {
            value->Text = line.Rest;
            value->Stale = false;
            // Counts pushes over all values together, and not "stale" or "link" lines: --count 10
            // with two values may end after five of each.
            ++pushes_;
            if (!terminal_) {
                std::printf("%s %s\n", value->Name.c_str(), value->Text.c_str());
            }
        } else if (line.Word == "stale" && value) {
            // The last text stays, so a terminal shows the old value marked as stale until the
            // next push clears the mark.
            value->Stale = true;
            if (!terminal_) {
                std::printf("%s stale\n", value->Name.c_str());
            }
        } else if (line.Word == "err") {
            // A refused subscription: the watch would show that value never.
            if (terminal_) {
                // The message goes below an up-to-date table. Nothing may be drawn after it, as
                // the extra line would put the cursor movement in Draw one row off.
                Draw();
            }
            std::printf("%s: error %s\n", value ? value->Name.c_str() : line.Id.c_str(),
                        line.Rest.c_str());
            std::fflush(stdout);
            return kErrorAnswer;
        }
        Draw();
        return kDone;
    }

    // Without a terminal this only flushes, which is what makes a pipe see every push at once
    // instead of when the buffer fills.
    void Draw() {
        if (!terminal_) {
            std::fflush(stdout);
            return;
        }
        std::string screen;
        if (drawn_) {  // back to the first line of the last drawing
            // One header row plus one row a value: with two values the cursor goes up 3 rows. A
            // row added to the drawing must be added to this count too.
            screen += "\x1b[" + std::to_string(values_.size() + 1) + "A";
        }
        const std::string link = client_.LinkState().empty() ? "?" : client_.LinkState();
        // Erasing the row first keeps the tail of a longer old text from showing behind a shorter
        // new one.
        screen += "\r\x1b[2K" + options_.Host + ":" + std::to_string(options_.Port) +
                  " live, link " + link + ", " + std::to_string(pushes_) + " pushes\n";
        for (const Watched& value : values_) {
            // width_ is the longest name's length, so the subtraction cannot go below zero.
            screen += "\r\x1b[2K  " + value.Name + std::string(width_ - value.Name.size(), ' ') +
                      "  " + (value.Text.empty() ? "-" : value.Text) +
                      (value.Stale ? "  (stale)" : "") + "\n";
        }
        std::fputs(screen.c_str(), stdout);
        std::fflush(stdout);
        drawn_ = true;
    }

    LiveClient& client_;
    const LiveOptions& options_;
    const bool terminal_;
    std::vector<Watched> values_;
    std::size_t width_ = 0;
    long pushes_ = 0;
    bool drawn_ = false;
};

// Returns the exit code so that a caller can report and leave in one statement.
int Usage(const std::string& problem, const std::string& usage) {
    std::fprintf(stderr, "kelvo-panel: %s\n\n%s", problem.c_str(), usage.c_str());
    return kBadArguments;
}

// What a failure to reach the server or a lost connection means, in words one can act on.
std::string Explain(const PanelClientError& error, const LiveOptions& options,
                    const std::string& bye) {
    const std::string where = options.Host + ":" + std::to_string(options.Port);
    switch (error.GetKind()) {
        case PanelClientError::Kind::kRefused:
            return "connection refused at " + where +
                   ": nothing listens there (server not running, or its live port off or on "
                   "another port: [LIVE] in its settings file)";
        case PanelClientError::Kind::kClosed:
            return "the server at " + where + " closed the connection" +
                   (bye.empty() ? "" : ": bye " + bye);
        case PanelClientError::Kind::kReset:
            return "the server at " + where + " reset the connection";
        // The remaining kinds carry a text that already says what failed, such as the host that
        // could not be resolved.
        default:
            return error.what();
    }
}

}  // namespace

// Walks the text once without parsing it, tracking only the nesting depth and whether it is inside
// a string. {"a":[1,2],"b":{}} becomes seven lines: the brace, "a": [ at two blanks, 1, and 2 at
// four, the ], at two, "b": {} at two, and the last brace.
std::string PrettyJson(const std::string& json) {
    std::string out;
    int depth = 0;
    bool inString = false;
    // Indents by the depth at the time of the call, so depth has to be changed before calling it.
    auto newline = [&] { out += "\n" + std::string(static_cast<std::size_t>(depth) * 2, ' '); };
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            out += c;
            // The character after a backslash is copied along with it, so an escaped quote does
            // not end the string, while the quote after a pair of backslashes does.
            if (c == '\\' && i + 1 < json.size()) {
                out += json[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                out += c;
                break;
            case '{':
            case '[': {
                out += c;
                const char close = c == '{' ? '}' : ']';
                if (i + 1 < json.size() && json[i + 1] == close) {
                    out += close;  // keep {} and [] on one line
                    // Skipping the closing bracket also skips its --depth, which would undo a
                    // level never entered.
                    ++i;
                } else {
                    ++depth;
                    newline();
                }
                break;
            }
            case '}':
            case ']':
                // Going down a level first lines the bracket up with the row that opened it.
                --depth;
                newline();
                out += c;
                break;
            case ',':
                out += c;
                newline();
                break;
            case ':':
                out += ": ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Options may stand before, between or after the command's words, and a repeated one takes its
// last value. Whether options and command fit together is checked after the loop, when both are
// known.
int RunLiveCommand(const std::vector<std::string>& args, const std::string& usage) {
    LiveOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Each word goes out as part of one line: a line end in it would make a second request.
        if (arg.find_first_of("\r\n") != std::string::npos) {
            return Usage("an argument holds a line end", usage);
        }
        // Only a double dash marks an option, so a negative number such as -5 passes as a word and
        // can be written with set.
        if (arg.rfind("--", 0) != 0) {
            if (options.Command.empty()) {
                options.Command = arg;
            } else {
                options.Words.push_back(arg);
            }
            continue;
        }
        if (arg == "--pretty") {
            options.Pretty = true;
            continue;
        }
        if (arg == "--kind") {
            return Usage(
                "--kind names a panel port; the live port is one for all (--port, "
                "default 3012)",
                usage);
        }
        // Unknown options are sorted out before the test for a missing value, so a mistyped last
        // option is reported as unknown and not as lacking a value.
        const bool takesValue = arg == "--host" || arg == "--port" || arg == "--timeout" ||
                                arg == "--hz" || arg == "--count";
        if (!takesValue) {
            return Usage("unknown option \"" + arg + "\" with --live", usage);
        }
        if (i + 1 >= args.size()) {
            return Usage(arg + " needs a value", usage);
        }
        const std::string& text = args[++i];
        if (arg == "--host") {
            options.Host = text;
            continue;
        }
        // One numeric option: its accepted range, the field it fills and the text printed when the
        // value does not fit.
        struct Bound {
            const char* Name;
            long Min;
            long Max;
            long* Into;
            const char* Problem;
        };
        // The lower limit of 1 for --hz and --count keeps 0 free to mean "not given", which the
        // check for sub further down and Watch depend on. The upper limit for --port lets the
        // later cast to 16 bits keep the number whole.
        const Bound bounds[] = {
            {"--port", 1, 65535, &options.Port, "--port needs a number from 1 to 65535"},
            {"--timeout", 1, 3600000, &options.TimeoutMs,
             "--timeout needs milliseconds from 1 to 3600000"},
            {"--hz", 1, 60, &options.Hz, "--hz needs a rate from 1 to 60 a second"},
            {"--count", 1, 1000000000, &options.Count, "--count needs a count from 1"},
        };
        for (const Bound& bound : bounds) {
            if (arg == bound.Name) {
                const auto value = ParseCount(text, bound.Min, bound.Max);
                if (!value) {
                    return Usage(std::string(bound.Problem) + ", not \"" + text + "\"", usage);
                }
                *bound.Into = *value;
            }
        }
    }

    const std::string& command = options.Command;
    if (command.empty()) {
        return Usage("which live command? get, sub, set or status", usage);
    }
    if (command != "get" && command != "sub" && command != "set" && command != "status") {
        return Usage("unknown live command \"" + command + "\"", usage);
    }
    if ((command == "get" || command == "sub") && options.Words.empty()) {
        return Usage(command + " needs at least one value (offset,size,type)", usage);
    }
    if (command == "set" && options.Words.size() < 2) {
        return Usage("set needs a value (offset,size,type) and what to write", usage);
    }
    if (command == "status" && !options.Words.empty()) {
        return Usage("status takes no values", usage);
    }
    if ((options.Hz > 0 || options.Count > 0) && command != "sub") {
        return Usage("--hz and --count are for sub", usage);
    }
    if (options.Pretty && command != "status") {
        return Usage("--pretty is for status", usage);
    }

    // Declared outside the try block so that the handler can still ask it for the server's bye
    // reason; it is empty there when connecting itself failed.
    std::optional<LiveClient> client;
    try {
        client.emplace(options.Host, static_cast<std::uint16_t>(options.Port));
        int code = kDone;
        if (command == "get") {
            code = Get(*client, options);
        } else if (command == "sub") {
            code = Watch(*client, options).Run();
        } else if (command == "set") {
            code = Set(*client, options);
        } else {
            code = Status(*client, options);
        }
        std::cout.flush();
        return code;
    } catch (const PanelClientError& error) {
        // Both output streams are emptied before the message, so that answers already printed come
        // ahead of it when output and errors go to the same place.
        std::cout.flush();
        std::fflush(stdout);
        std::fprintf(stderr, "kelvo-panel: %s\n",
                     Explain(error, options, client ? client->ByeReason() : "").c_str());
        const auto kind = error.GetKind();
        // Resolving, refusal and failure to connect all happen before a connection exists, hence
        // their own exit code.
        return kind == PanelClientError::Kind::kResolve ||
                       kind == PanelClientError::Kind::kRefused ||
                       kind == PanelClientError::Kind::kConnect
                   ? kCannotConnect
                   : kConnectionLost;
    }
}

}  // namespace kelvo
