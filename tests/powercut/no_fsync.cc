// A deliberate fault for the power-cut runs, loaded with LD_PRELOAD: fsync
// and fdatasync do nothing and report success, as on a disk that lies about
// its flushes. A run with it must fail; one that passes proves nothing.

extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }
