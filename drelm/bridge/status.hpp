// The outcome of one RocksDB call as the bridge reports it.
//
// The three enumerations carry RocksDB's own numbers, copied as numbers: a number the linked
// RocksDB has and these lists lack (or the reverse) passes through unchanged. The names the
// engine shows for them live with the engine's error of a status (drelm/error.hpp), in fixed
// tables of their own, never taken from the linked RocksDB, whose lists end earlier.
#pragma once

#include <cstdint>
#include <string>

namespace drelm::bridge {

enum class StatusCode : std::uint8_t {
  kOk = 0,
  kNotFound = 1,
  kCorruption = 2,
  kNotSupported = 3,
  kInvalidArgument = 4,
  kIOError = 5,
  kMergeInProgress = 6,
  kIncomplete = 7,
  kShutdownInProgress = 8,
  kTimedOut = 9,
  kAborted = 10,
  kBusy = 11,
  kExpired = 12,
  kTryAgain = 13,
  kCompactionTooLarge = 14,
  kColumnFamilyDropped = 15,
  kMaxCode = 16,
};

enum class StatusSubCode : std::uint8_t {
  kNone = 0,
  kMutexTimeout = 1,
  kLockTimeout = 2,
  kLockLimit = 3,
  kNoSpace = 4,
  kDeadlock = 5,
  kStaleFile = 6,
  kMemoryLimit = 7,
  kSpaceLimit = 8,
  kPathNotFound = 9,
  KMergeOperandsInsufficientCapacity = 10,
  kManualCompactionPaused = 11,
  kOverwritten = 12,
  kTxnNotPrepared = 13,
  kIOFenced = 14,
  kMergeOperatorFailed = 15,
  kMaxSubCode = 16,
};

enum class StatusSeverity : std::uint8_t {
  kNoError = 0,
  kSoftError = 1,
  kHardError = 2,
  kFatalError = 3,
  kUnrecoverableError = 4,
  kMaxSeverity = 5,
};

// A status record. `message` is RocksDB's text of the status, left empty for kOk and kNotFound.
struct RocksDbStatus {
  StatusCode code = StatusCode::kOk;
  StatusSubCode subcode = StatusSubCode::kNone;
  StatusSeverity severity = StatusSeverity::kNoError;
  std::string message;

  bool ok() const { return code == StatusCode::kOk; }
  bool not_found() const { return code == StatusCode::kNotFound; }
};

}  // namespace drelm::bridge
