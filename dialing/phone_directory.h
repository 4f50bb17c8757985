// The phone directory file torvane.pho: 200 records of 70 bytes, entry n at
// byte (n - 1) * 70, created with default entries when missing and used
// unchanged when present.
#pragma once

namespace torvane {

constexpr int kPhoneEntryCount = 200;
constexpr int kPhoneEntrySize = 70;
extern const char kPhoneFileName[];

// Makes sure the file exists, then opens it for reading and writing and
// keeps the handle in phone_file (-1 after a failure, which is reported).
void open_phone_directory();
void close_phone_directory();

// Reads entry n (1..200) into current_entry; an entry beyond the end of a
// short file reads as an empty record. 0 on success.
int read_phone_entry(int n);
// Writes current_entry back over entry n. 0 on success, else the error
// (EBADF when the directory is not open for writing).
int rewrite_phone_entry(int n);

}  // namespace torvane
