#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace drive {

// What a call of the web client receives in the end.
struct CallAnswer {
    enum class Kind : uint8_t {
        Json,      // `text` is the JSON text of the result
        Bytes,     // `text` holds the raw bytes of a binary result
        Rejection, // `text` is a JSON value, in practice a JSON string with the error's text
    };
    Kind kind = Kind::Json;
    std::string text;
};

// One call of the web client: its command name and the body it came with.
struct HostCall {
    enum class BodyKind : uint8_t {
        Json, // `body` is the text of one JSON object (possibly "{}")
        Raw,  // `body` holds bytes the page sent as they are
    };
    std::string name;
    BodyKind body_kind = BodyKind::Json;
    std::string body;
};

// The one answer of one call. Thread-safe: a task may answer from any thread. The first answer
// wins and later ones are dropped, so a page never sees two answers to one call. A reply that is
// destroyed unanswered rejects the call, so a body that gave up never leaves the page waiting.
class CallReply {
public:
    using Sender = std::function<void(CallAnswer answer)>;

    explicit CallReply(Sender sender);
    ~CallReply();
    CallReply(CallReply const&) = delete;
    CallReply& operator=(CallReply const&) = delete;

    // Each returns false when the call was answered before.
    bool resolve_json(std::string json_text);
    bool resolve_bytes(std::string bytes);
    bool reject_json(std::string json_value_text);
    // Rejects with `message` written as a JSON string.
    bool reject(std::string_view message);

    bool answered() const { return m_answered.load(); }

private:
    bool answer(CallAnswer answer);

    Sender m_sender; // called at most once, by whoever sets m_answered first
    std::atomic<bool> m_answered { false };
};

// The rejection of a name that no command handles.
std::string command_not_found_message(std::string_view name);

// The rejection of a call whose reply was dropped without an answer.
inline constexpr std::string_view unanswered_call_message = "the command ended without a reply";

}
