/*
 * Registers a SQLite VFS as the default for the lifetime of one object and passes file operations
 * on to the previous default. Each opened file gets a wrapper whose method table counts writes,
 * truncations and syncs before forwarding them, in one count shared by the files of that object. A
 * test constructs the object before opening its database, arms it with fail_from, runs the step,
 * and asks failed whether the fault was reached. Connections opened through it must be closed
 * before it is destroyed, because their files point into it.
 */
#pragma once
// A VFS over the default one that fails every write and sync from the Nth on, so tests can
// cut the schema step short at each of its writes.
#include <sqlite3.h>

#include <cstring>

namespace nim::test {

class FaultVfs {
public:
    FaultVfs() {
        real_ = sqlite3_vfs_find(nullptr);
        // The copied entries, such as the one for deleting files, still lead to the default VFS,
        // so those calls are not counted.
        vfs_ = *real_;
        vfs_.zName = "nim_fault";
        // SQLite allocates this many bytes per file: the wrapper first, then the room the real VFS
        // needs for its own file.
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &FaultVfs::open;
        sqlite3_vfs_register(&vfs_, 1);  // the default while it lives
    }
    ~FaultVfs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    // SQLite holds the address of vfs_, and open files hold that of methods_, so the object must
    // stay where it was built.
    FaultVfs(const FaultVfs&) = delete;
    FaultVfs& operator=(const FaultVfs&) = delete;

    // Fail the nth write or sync from now on, and every one after it (0: fail nothing).
    void fail_from(int n) {
        count_ = 0;
        fail_at_ = n;
    }
    bool failed() const { return fail_at_ > 0 && count_ >= fail_at_; }

private:
    // base must stay first, since SQLite's sqlite3_file pointer is cast straight to File.
    struct File {
        sqlite3_file base;
        FaultVfs* owner;
        sqlite3_file* real;
    };

    static FaultVfs* of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->owner; }
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    // Counts only while armed. After fail_from(3), two calls pass, then the third and later ones
    // fail.
    bool fault() { return fail_at_ > 0 && ++count_ >= fail_at_; }

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
        auto* self = static_cast<FaultVfs*>(vfs->pAppData);
        auto* f = reinterpret_cast<File*>(file);
        f->owner = self;
        // The real file starts right behind the wrapper, in the extra space szOsFile asked for.
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        f->base.pMethods = nullptr;
        const int rc = self->real_->xOpen(self->real_, name, f->real, flags, out);
        // SQLite closes a file whose pMethods is set even when opening failed, so this tests the
        // pointer, not rc.
        if (f->real->pMethods) {
            // Each open refills the one shared table; the lambdas find the real methods through
            // the file they are given.
            self->methods_ = *f->real->pMethods;
            self->methods_.xClose = [](sqlite3_file* x) {
                const int r = real(x)->pMethods->xClose(real(x));
                return r;
            };
            self->methods_.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 o) {
                return real(x)->pMethods->xRead(real(x), b, n, o);
            };
            self->methods_.xWrite = [](sqlite3_file* x, const void* b, int n, sqlite3_int64 o) {
                if (of(x)->fault()) return SQLITE_IOERR_WRITE;
                return real(x)->pMethods->xWrite(real(x), b, n, o);
            };
            self->methods_.xTruncate = [](sqlite3_file* x, sqlite3_int64 n) {
                if (of(x)->fault()) return SQLITE_IOERR_TRUNCATE;
                return real(x)->pMethods->xTruncate(real(x), n);
            };
            self->methods_.xSync = [](sqlite3_file* x, int fl) {
                if (of(x)->fault()) return SQLITE_IOERR_FSYNC;
                return real(x)->pMethods->xSync(real(x), fl);
            };
            self->methods_.xFileSize = [](sqlite3_file* x, sqlite3_int64* n) {
                return real(x)->pMethods->xFileSize(real(x), n);
            };
            self->methods_.xLock = [](sqlite3_file* x, int l) { return real(x)->pMethods->xLock(real(x), l); };
            self->methods_.xUnlock = [](sqlite3_file* x, int l) { return real(x)->pMethods->xUnlock(real(x), l); };
            self->methods_.xCheckReservedLock = [](sqlite3_file* x, int* r) {
                return real(x)->pMethods->xCheckReservedLock(real(x), r);
            };
            self->methods_.xFileControl = [](sqlite3_file* x, int op, void* a) {
                return real(x)->pMethods->xFileControl(real(x), op, a);
            };
            self->methods_.xSectorSize = [](sqlite3_file* x) { return real(x)->pMethods->xSectorSize(real(x)); };
            self->methods_.xDeviceCharacteristics = [](sqlite3_file* x) {
                return real(x)->pMethods->xDeviceCharacteristics(real(x));
            };
            self->methods_.xShmMap = [](sqlite3_file* x, int pg, int sz, int ext, void volatile** p) {
                return real(x)->pMethods->xShmMap(real(x), pg, sz, ext, p);
            };
            self->methods_.xShmLock = [](sqlite3_file* x, int o, int n, int fl) {
                return real(x)->pMethods->xShmLock(real(x), o, n, fl);
            };
            self->methods_.xShmBarrier = [](sqlite3_file* x) { real(x)->pMethods->xShmBarrier(real(x)); };
            self->methods_.xShmUnmap = [](sqlite3_file* x, int d) { return real(x)->pMethods->xShmUnmap(real(x), d); };
            // No memory-mapped reads or writes: every byte goes through xWrite above.
            self->methods_.iVersion = 2;
            // SQLite looks for these two entries only from version 3 on.
            self->methods_.xFetch = nullptr;
            self->methods_.xUnfetch = nullptr;
            f->base.pMethods = &self->methods_;
        }
        return rc;
    }

    sqlite3_vfs* real_;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    int count_ = 0;
    int fail_at_ = 0;
};

}  // namespace nim::test
