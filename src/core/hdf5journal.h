#pragma once
// A file driver of the HDF5 library that makes each session of writing to a file all or nothing.
// While a file is open for writing, `<file>-journal` keeps the original bytes of every region of
// the file that the session changes, each written to the journal before the file's own bytes are
// overwritten; growth past the original end needs no copy. Closing the file ends the session and
// removes the journal. A writer killed in between leaves the journal behind: roll_back then
// restores the file byte for byte to its state before the session, as every open here does
// first. Files written this way are plain HDF5 files: any reader opens them as usual.
//
// A live writer holds a lock on its journal, so that no other process rolls back a session that
// is still going on. It is the process's own lock (POSIX): not passed on by fork, gone with the
// process, and also gone once the process closes any descriptor of the journal, which therefore
// nothing else in the process opens.
#ifdef ORVANE_WITH_HDF5

#include <hdf5.h>

#include <string>

namespace orvane::core::h5 {

// The journal of the data file `path`.
std::string journal_path(const std::string& path);

// A new file access property list using the journaling driver (the caller closes it).
hid_t journaled_access();

// Restores `path` from the journal an interrupted writing session left, and removes the journal:
// a file that the session created is removed. Returns whether there was such a journal; a
// journal of a session still going on (in this or another process) is left alone. Throws
// std::runtime_error when the file cannot be restored.
bool roll_back(const std::string& path);

}  // namespace orvane::core::h5

#endif  // ORVANE_WITH_HDF5
