// Reading a byte range of a file from READ answers taken in offset order, and the one rule for
// what each answer means.
//
// A server may answer a READ with fewer bytes than asked anywhere in the file, not only at its
// end, and answers the end of the file with an EOF status (an empty answer here). So:
//  - an answer with every byte asked for is followed by the next one;
//  - an empty answer is the end of the file;
//  - a short answer that reaches the file's size as the reader knows it is the end of the file
//    too: asking again would only hear so;
//  - any other short answer is not the end: what it left out is asked for again.
// The pipelined reads of Client::readRange and the volume's read-ahead both take their answers
// through RangeRead::take(), and so follow the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace veldrin::sftp {

enum class ReadAnswer {
    kFull,   // every byte asked for: the next answer follows on
    kShort,  // fewer, before the end of the file: the rest is asked for again
    kEnd,    // the end of the file
};

// The meaning of an answer of `got` bytes to a READ of `asked` bytes at `at`, for a file whose
// size the reader believes to be `knownSize` (absent: not known).
ReadAnswer classifyAnswer(std::uint64_t at, std::uint32_t asked, std::size_t got,
                          std::optional<std::uint64_t> knownSize);

// A read of a byte range into the caller's memory, and how far it got. The progress fields move
// on as answers are taken, also when a read fails, so a caller can go on with the same RangeRead
// (through another file of the same data, or in the ordinary way after read-ahead served a part).
struct RangeRead {
    std::uint64_t offset = 0;     // first byte of the range in the file
    std::uint64_t length = 0;     // bytes wanted
    std::uint8_t* out = nullptr;  // where they go ...
    std::size_t space = 0;        // ... at most this many; bytes beyond are received and dropped
    // The file's size as the caller knows it, asked only after a short answer. Optional.
    std::function<std::optional<std::uint64_t>()> knownSize;

    std::uint64_t received = 0;  // bytes received from `offset` on
    std::size_t copied = 0;      // of those, bytes stored in `out`
    bool atEnd = false;          // the end of the file was reached
    bool done() const { return atEnd || received >= length; }
    // Where the next byte of the range lies in the file.
    std::uint64_t position() const { return offset + received; }

    // Takes the answer `data` to a READ of `asked` bytes at `at`, the next in offset order: the
    // bytes from position() on are taken into the range. True when the next answer in order
    // follows on; false when this one ended the run (end of the file: atEnd is set; a short
    // answer, or one that starts beyond position(): the rest is to be asked for again).
    bool take(std::uint64_t at, std::uint32_t asked, std::span<const std::uint8_t> data);
};

}  // namespace veldrin::sftp
