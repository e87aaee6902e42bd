#pragma once

// The boundary between the program and the module that holds the interpreter (libtavrel_python.so,
// opened on the first run so that a program that never runs Python never maps libpython). Plain C
// types only: the module links neither the program's library nor asio, and whatever crosses here
// must mean the same on both sides.

#include <cstddef>
#include <cstdint>

extern "C" {

enum TavrelPyField {
  TAVREL_PY_OUT = 0,
  TAVREL_PY_ERR = 1,
  TAVREL_PY_TYPE_NAME = 2,
  TAVREL_PY_MESSAGE = 3,
};

// Matches PythonOutcome::Status, plus the run that was given up before its code started.
enum TavrelPyStatus {
  TAVREL_PY_FINISHED = 0,
  TAVREL_PY_RAISED = 1,
  TAVREL_PY_FAILED = 2,
  TAVREL_PY_ABANDONED = 3,
};

// The program's side of a run, called back from the runner thread with the GIL held. Text handed
// to `put` is raw (lone surrogates included) and only valid during the call.
struct TavrelPyHost {
  void* ctx;
  void (*put)(void* ctx, int field, const char* data, size_t size);
  void (*warn)(void* ctx, const char* message);
  // False when the caller has given up: the run must not touch anything then.
  bool (*claim)(void* ctx);
  // 0, the errno of a failed chdir, or -1 when the caller has given up meanwhile.
  int (*enter_dir)(void* ctx);
  void (*leave_dir)(void* ctx);
};

struct TavrelPyRun {
  uint64_t id;
  const char* code;  // null: read `script`
  size_t code_size;
  const char* script;
  const char* filename;
  const char* argv_json;
  const char* cwd;
  const char* lib_dir;  // null: none
};

struct TavrelPyApi {
  // 0 on success; otherwise the reason went to host->put(TAVREL_PY_MESSAGE).
  int (*start)(const TavrelPyHost* host);
  int (*run)(const TavrelPyRun* run, const TavrelPyHost* host);
  // Takes the GIL (waiting as long as it takes) and puts back the streams and sys.argv if run `id`
  // still owns them.
  void (*restore)(uint64_t id, const TavrelPyHost* host);
};

#define TAVREL_PYTHON_API_SYMBOL "tavrel_python_api"
typedef const TavrelPyApi* (*TavrelPyApiFn)();

}  // extern "C"
