// The report of a failed index test: builds the plain or the restricted
// message on the failing thread's stack and hands it to native_abort.

#include "boundary/host_services.h"
#include "safety/array_view.h"
#include "safety/message_buffer.h"
#include "safety/number_format.h"
#include "safety/wrapping_int.h"

namespace gridmesh {
namespace {

// A constant text piece kept with its length.
struct TextPiece {
    const uint8_t* text;
    int32_t length;
};

// N counts the literal's zero byte, so N - 1 is the visible length: "Index " gives 6.
template <int32_t N>
constexpr TextPiece Piece(const char (&text)[N]) {
    return TextPiece{reinterpret_cast<const uint8_t*>(text), N - 1};
}

constexpr char kExceptionType[] = "System.IndexOutOfRangeException";

constexpr char kIndexText[] = "Index ";
constexpr char kPlainMiddleText[] = " is out of range of '";
constexpr char kPlainEndText[] = "' Length.";
constexpr char kRestrictedMiddleText[] = " is out of restricted parallel-for range [";
constexpr char kRangeSeparatorText[] = "...";
constexpr char kRestrictedEndText[] = "] in read-write buffer.\n";
constexpr char kRestrictedExplanation[] =
    "Read-write buffers of a parallel-for job may only read and write the element at the job "
    "index. Use double buffering to avoid race conditions from reading and writing the same "
    "elements in parallel within one job.";

// The static_assert keeps the size of the joined buffer in ReportRestricted in step with the text.
constexpr int32_t kExplanationLength = sizeof(kRestrictedExplanation) - 1;
static_assert(kExplanationLength == 211);

// Capacities hold the longest texts (every int32 at 11 characters), so no
// message is ever cut.
constexpr int32_t kInt32MaxChars = 11;
// Piece lengths 6, 21 and 9, two numbers of at most 11 characters each, with -2147483648 the
// longest, plus 1.
constexpr int32_t kPlainCapacity = 6 + 21 + 9 + 2 * kInt32MaxChars + 1;
// Piece lengths 6, 42, 3 and 24 (with the newline), three numbers of at most 11 characters, plus
// 1.
constexpr int32_t kRestrictedCapacity = 6 + 42 + 3 + 24 + 3 * kInt32MaxChars + 1;
static_assert(kPlainCapacity == 59 && kRestrictedCapacity == 109);

template <int32_t Capacity>
struct MessageBuilder {
    MessageBuffer<Capacity> buffer;
    int32_t position;

    MessageBuilder() { ClearMessage(buffer, position); }

    void Text(TextPiece piece) {
        AppendText(buffer.chars, position, Capacity, piece.text, piece.length, 0);
    }
    void Number(int32_t value) {
        // The all-zero format prints plain decimal with no padding or leading zeros.
        AppendInt32(buffer.chars, position, Capacity, value, NumberFormat{0});
    }
    void Finish() { FinishMessage(buffer, position); }
};

// Index 7 with length 5 produces: Index 7 is out of range of '5' Length.
[[noreturn]] void ReportPlain(int32_t index, int32_t length) {
    MessageBuilder<kPlainCapacity> message;
    message.Text(Piece(kIndexText));
    message.Number(index);
    message.Text(Piece(kPlainMiddleText));
    message.Number(length);
    message.Text(Piece(kPlainEndText));
    message.Finish();
    AbortToHost(kExceptionType, reinterpret_cast<const char*>(message.buffer.chars));
}

[[noreturn]] void ReportRestricted(int32_t index, int32_t minIndex, int32_t maxIndex) {
    MessageBuilder<kRestrictedCapacity> message;
    message.Text(Piece(kIndexText));
    message.Number(index);
    message.Text(Piece(kRestrictedMiddleText));
    message.Number(minIndex);
    message.Text(Piece(kRangeSeparatorText));
    message.Number(maxIndex);
    message.Text(Piece(kRestrictedEndText));
    message.Finish();

    // The first line, then the explanation on the next line, one zero byte.
    uint8_t joined[kRestrictedCapacity + kExplanationLength + 1];
    // position counts the first line without its terminator, so the explanation overwrites that
    // zero and brings its own; index 3 with bounds 2 and 2 gives a first line ending in "[2...2]
    // in read-write buffer." and a newline.
    const auto firstLine = static_cast<uint64_t>(message.position);
    CopyBytes(joined, message.buffer.chars, firstLine);
    CopyBytes(joined + firstLine, kRestrictedExplanation, kExplanationLength + 1);
    AbortToHost(kExceptionType, reinterpret_cast<const char*>(joined));
}

}  // namespace

void ReportOutOfRange(const ArrayView* view, int32_t index) {
    const int32_t length = view->length;
    // Restricted means the bounds differ from [0, length - 1]; WrapSub keeps length - 1 defined
    // for the lowest int32 length.
    const bool restricted = view->minIndex != 0 || view->maxIndex != WrapSub(length, 1);
    // An index at or past length gets the plain message even in a restricted view: with length 10
    // and bounds [4...4], index 5 is reported as restricted and index 12 as plain.
    if (index < length && restricted) {
        ReportRestricted(index, view->minIndex, view->maxIndex);
    }
    ReportPlain(index, length);
}

}  // namespace gridmesh
