#pragma once
// What the job's checks need of a downloaded document: its size, its first bytes and its
// SHA-256 digest. The download works them out while the bytes arrive, so the checks after it
// read nothing back from the disk.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "kelvra/core/util/result.hpp"

namespace kelvra_core::api {

using Sha256Digest = std::array<unsigned char, 32>;

struct DownloadedFile {
  // How many leading bytes are kept: enough for the "%PDF-" header.
  static constexpr std::size_t kHeadBytes = 5;

  std::uint64_t size = 0;
  std::string head;  // the first kHeadBytes bytes, fewer when the file is shorter
  Sha256Digest sha256{};
  friend bool operator==(const DownloadedFile&, const DownloadedFile&) = default;
};

// Builds a DownloadedFile from the bytes in the order they come.
class DocumentDigest {
 public:
  DocumentDigest();
  ~DocumentDigest();
  DocumentDigest(const DocumentDigest&) = delete;
  DocumentDigest& operator=(const DocumentDigest&) = delete;

  void add(const char* data, std::size_t length);
  // None when the digest could not be computed (the crypto library failed).
  std::optional<DownloadedFile> finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  DownloadedFile file_;
};

// How a file is flushed to the storage device: fsync(2)'s contract (0, or -1 with errno set).
using FileFlush = std::function<int(int fd)>;

class DocumentWriter;

// A downloaded document's file, still open, whose last bytes may still be on their way to it
// (document_writer.hpp) and sit in the page cache. Finishing it blocks (seconds for a large
// document on a slow disk), so callers run it on the blocking pool. Dropped unfinished, it is
// closed once the piece being written is done.
class WrittenFile {
 public:
  WrittenFile(std::shared_ptr<DocumentWriter> writer, FileFlush flush);
  WrittenFile(WrittenFile&& other) noexcept = default;
  WrittenFile& operator=(WrittenFile&&) = delete;
  ~WrittenFile();

  // The whole body arrived: writes the rest, flushes and closes the file: what was written, or
  // the system's text of the first failure.
  util::Result<DownloadedFile, std::string> flush_and_close();

  // The body broke off: writes what arrived and closes the file, so that the part written so
  // far is there when the download answers.
  void close_part();

 private:
  std::shared_ptr<DocumentWriter> writer_;
  FileFlush flush_;
};

// The same for a file already on disk (for AgentApi implementations that do not download
// through the HTTP client): plain reads into a buffer each thread reuses.
util::Result<DownloadedFile, std::error_code> summarize_file(const std::filesystem::path& path);

}  // namespace kelvra_core::api
