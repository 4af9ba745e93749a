/*
 * Finds a document's SHA-256, its size and its first kHeadBytes bytes. This happens either as a
 * DocumentWriter writes it (through WrittenFile) or by reading a file from disk (summarize_file).
 * DocumentDigest takes bytes through add and gives its result once through finish. WrittenFile
 * ends a download: it writes the rest, flushes, finishes the digest, then closes, and reports the
 * first error.
 */
#include "kelvra/core/api/downloaded_file.hpp"

#include "kelvra/core/api/document_writer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace kelvra_core::api {

namespace {
constexpr std::size_t kReadChunk = 256 * 1024;
}  // namespace

struct DocumentDigest::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // ok is false if the context could not be made or started. add then still counts the size and
  // the head but skips hashing.
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

DocumentDigest::DocumentDigest() : ctx_(std::make_unique<Ctx>()) {}
DocumentDigest::~DocumentDigest() = default;

void DocumentDigest::add(const char* data, std::size_t length) {
  if (file_.head.size() < DownloadedFile::kHeadBytes) {
    // Example: with 10 bytes of room left in head and 100 arriving, only 10 are appended.
    file_.head.append(data, std::min(length, DownloadedFile::kHeadBytes - file_.head.size()));
  }
  file_.size += length;
  if (ctx_->ok && length > 0) ctx_->ok = EVP_DigestUpdate(ctx_->md, data, length) == 1;
}

std::optional<DownloadedFile> DocumentDigest::finish() {
  unsigned int length = 0;
  if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->md, file_.sha256.data(), &length) != 1 ||
      length != file_.sha256.size()) {
    ctx_->ok = false;
    return std::nullopt;
  }
  ctx_->ok = false;  // finished: a second finish() has nothing to give
  return file_;
}

WrittenFile::WrittenFile(std::shared_ptr<DocumentWriter> writer, FileFlush flush)
    : writer_(std::move(writer)), flush_(std::move(flush)) {}

WrittenFile::~WrittenFile() = default;

util::Result<DownloadedFile, std::string> WrittenFile::flush_and_close() {
  std::optional<std::string> error = writer_->write_rest();
  // The flush runs only when every piece was written, and errno is read straight after it fails.
  if (!error && flush_(writer_->fd()) != 0) error = std::system_category().message(errno);
  std::optional<DownloadedFile> file;
  if (!error) {
    file = writer_->digest().finish();
    if (!file) error = "could not compute the document's digest";
  }
  // Closing happens even after an earlier error. A close failure is reported only when nothing
  // failed before it.
  const int closed = writer_->close_file();
  if (closed != 0 && !error) error = std::system_category().message(errno);
  if (error) return util::Err(std::move(*error));
  return std::move(*file);
}

void WrittenFile::close_part() {
  (void)writer_->write_rest();
  (void)writer_->close_file();
}

util::Result<DownloadedFile, std::error_code> summarize_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Err(std::error_code(errno, std::generic_category()));
  // One buffer per thread, kept: a document is hashed without allocating.
  thread_local std::vector<char> buffer(kReadChunk);
  DocumentDigest digest;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      const int error = errno;
      ::close(fd);
      return util::Err(std::error_code(error, std::generic_category()));
    }
    digest.add(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  auto file = digest.finish();
  // A digest failure is reported as io_error.
  if (!file) return util::Err(std::make_error_code(std::errc::io_error));
  return *file;
}

}  // namespace kelvra_core::api
