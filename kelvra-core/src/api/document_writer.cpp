#include "kelvra/core/api/document_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace kelvra_core::api {

namespace {

// Writing back starts every this many bytes, so that the flush at the end has little left to do
// and the document does not sit in memory as dirty pages.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// The pieces of finished downloads, kept for the next ones: a piece is above the allocator's
// mmap threshold, so a fresh one is a fresh mapping that faults in every page it fills. A few
// are kept (two downloads' worth), so that an idle agent holds little memory for them.
class SparePieces {
 public:
  static constexpr std::size_t kKept = 4;

  std::vector<char> take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        std::vector<char> piece = std::move(spare_.back());
        spare_.pop_back();
        return piece;
      }
    }
    std::vector<char> piece;
    piece.reserve(2 * DocumentWriter::kPieceBytes);
    return piece;
  }

  void give_back(std::vector<char> piece) {
    if (piece.capacity() < 2 * DocumentWriter::kPieceBytes) return;
    piece.clear();
    std::lock_guard lock(mutex_);
    if (spare_.size() < kKept) spare_.push_back(std::move(piece));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<char>> spare_;
};

// Never destroyed: a writer may let go of its pieces on a pool thread while the process exits.
SparePieces& spare_pieces() {
  static auto* pieces = new SparePieces;
  return *pieces;
}

}  // namespace

DocumentWriter::DocumentWriter(int fd)
    : fd_(fd), filling_(spare_pieces().take()), written_(spare_pieces().take()) {}

DocumentWriter::~DocumentWriter() {
  if (fd_ >= 0) ::close(fd_);
  spare_pieces().give_back(std::move(filling_));
  spare_pieces().give_back(std::move(written_));
}

int DocumentWriter::close_file() { return ::close(std::exchange(fd_, -1)); }

bool DocumentWriter::take(const char* data, std::size_t length) {
  if (filling_.size() + length > 2 * kPieceBytes && !filling_.empty()) return false;
  filling_.insert(filling_.end(), data, data + length);
  return true;
}

bool DocumentWriter::piece_ready() const { return filling_.size() >= kPieceBytes && !writing(); }

bool DocumentWriter::writing() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::function<void()> DocumentWriter::start_piece(const std::shared_ptr<DocumentWriter>& self) {
  {
    std::lock_guard lock(mutex_);
    busy_ = true;
  }
  filling_.swap(written_);  // the emptied piece, its room kept, fills next
  filling_.clear();
  return [self] {
    self->write_piece(self->written_);
    std::lock_guard lock(self->mutex_);
    self->busy_ = false;
    self->done_.notify_all();
  };
}

void DocumentWriter::give_up_piece(std::string error) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = std::move(error);
  busy_ = false;
  done_.notify_all();
}

std::optional<std::string> DocumentWriter::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void DocumentWriter::write_piece(std::vector<char>& piece) {
  if (error()) return;  // the file is already broken
  const char* data = piece.data();
  std::size_t left = piece.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string text = std::system_category().message(errno);
      std::lock_guard lock(mutex_);
      error_ = std::move(text);
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  digest_.add(piece.data(), piece.size());
  size_ += piece.size();
  if (size_ - writeback_start_ >= kWritebackStep) {
    ::sync_file_range(fd_, static_cast<off_t>(writeback_start_), static_cast<off_t>(size_ - writeback_start_),
                      SYNC_FILE_RANGE_WRITE);
    writeback_start_ = size_;
  }
}

std::optional<std::string> DocumentWriter::write_rest() {
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !busy_; });
  }
  write_piece(filling_);
  filling_.clear();
  return error();
}

}  // namespace kelvra_core::api
