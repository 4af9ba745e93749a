#pragma once
// Writes a downloaded document to its file on the blocking pool, so that a slow or stuck disk
// holds up only its own download, never the runtime thread that runs every account's transfers.
//
// The transfer (on the runtime) copies the bytes as they arrive into the piece being filled;
// a filled piece goes to the pool, which writes it, adds it to the digest and starts writing
// back what has piled up. One piece is written at a time, in order, while the next one fills:
// every byte is copied once on its way to the file. When the next piece is full before the
// pool is done, the transfer waits (it pauses its reading) until the pool is.
//
// Shared by the transfer, the pool's jobs and the WrittenFile that ends it: the file is closed
// when the last of them lets go.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvra/core/api/downloaded_file.hpp"

namespace kelvra_core::api {

class DocumentWriter {
 public:
  // A piece goes to the pool once it holds this much; it holds at most twice this.
  static constexpr std::size_t kPieceBytes = 512 * 1024;

  explicit DocumentWriter(int fd);
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;
  ~DocumentWriter();

  // ---- the transfer's side (one thread at a time) ----

  // Copies the bytes into the piece being filled; false when they do not fit until the piece
  // being written is done (nothing is taken then).
  bool take(const char* data, std::size_t length);
  // Whether the piece being filled should go to the pool now: it is full enough and no piece
  // is being written.
  bool piece_ready() const;
  // Marks the filled piece as being written and hands out the job that writes it, for the pool.
  // Call only when piece_ready().
  std::function<void()> start_piece(const std::shared_ptr<DocumentWriter>& self);
  // A piece is being written.
  bool writing() const;
  // The job of start_piece() could not be run: the file is broken with this text.
  void give_up_piece(std::string error);

  // ---- anywhere ----

  // The system's text of the first failure to write, once there is one.
  std::optional<std::string> error() const;

  // ---- the end (blocks: on the pool) ----

  // Waits for the piece being written, then writes what is left. The system's text of the
  // first failure, or nothing.
  std::optional<std::string> write_rest();
  int fd() const { return fd_; }
  DocumentDigest& digest() { return digest_; }
  // Closes the file: close(2)'s result (0, or -1 with errno set).
  int close_file();

 private:
  void write_piece(std::vector<char>& piece);

  int fd_;
  std::vector<char> filling_;  // the transfer's
  std::vector<char> written_;  // the piece being written (the pool's while `busy_`)

  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool busy_ = false;
  std::optional<std::string> error_;

  // The pool's (one job at a time, then write_rest).
  DocumentDigest digest_;
  std::uint64_t size_ = 0;
  std::uint64_t writeback_start_ = 0;
};

}  // namespace kelvra_core::api
