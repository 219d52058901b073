// libgit2, opened by the first call of one of its functions instead of at start-up.
//
// libgit2 brings fourteen libraries with it (TLS, Kerberos, SSH, regular expressions)
// that every command would load and relocate before its first instruction, though
// most commands never read a repository. The git facts, the walker, the watcher's
// commits and brain sync call libgit2's functions by their own names, as <git2.h>
// declares them; the program is not linked with libgit2, and this file gives each of
// those names a body that forwards to the library, opened by soname on the first
// call (see platform/shared_library.h).
//
// A libgit2 function called anywhere needs its line below; the link names one that
// is missing. Without the library the process ends at that first call with the
// loader's message and status 127, as it ended at start-up when it was linked.
#include <git2.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/shared_library.h"

// Every function, as X(return type, name, (parameters), (arguments)).
#define TAVRIN_LIBGIT2_FUNCTIONS(X) \
  X(void, git_buf_dispose, (git_buf* buffer), (buffer))                                         \
  X(const git_signature*, git_commit_author, (const git_commit* commit), (commit))              \
  X(void, git_commit_free, (git_commit* commit), (commit))                                      \
  X(const git_oid*, git_commit_id, (const git_commit* commit), (commit))                        \
  X(int, git_commit_lookup,                                                                     \
    (git_commit** commit, git_repository* repo, const git_oid* id), (commit, repo, id))         \
  X(const char*, git_commit_summary, (git_commit* commit), (commit))                            \
  X(git_time_t, git_commit_time, (const git_commit* commit), (commit))                          \
  X(int, git_config_find_global, (git_buf* out), (out))                                         \
  X(int, git_config_find_system, (git_buf* out), (out))                                         \
  X(int, git_config_find_xdg, (git_buf* out), (out))                                            \
  X(void, git_config_free, (git_config* cfg), (cfg))                                            \
  X(int, git_config_get_path,                                                                   \
    (git_buf* out, const git_config* cfg, const char* name), (out, cfg, name))                  \
  X(int, git_config_open_default, (git_config** out), (out))                                    \
  X(const git_error*, git_error_last, (), ())                                                   \
  X(int, git_error_set_str, (int error_class, const char* string), (error_class, string))       \
  X(int, git_libgit2_init, (), ())                                                              \
  X(int, git_libgit2_shutdown, (), ())                                                          \
  X(void, git_object_free, (git_object* object), (object))                                      \
  X(const git_oid*, git_object_id, (const git_object* obj), (obj))                              \
  X(int, git_object_short_id, (git_buf* out, const git_object* obj), (out, obj))                \
  X(int, git_oid_equal, (const git_oid* a, const git_oid* b), (a, b))                           \
  X(int, git_oid_fromstr, (git_oid* out, const char* str), (out, str))                          \
  X(int, git_oid_is_zero, (const git_oid* id), (id))                                            \
  X(char*, git_oid_tostr, (char* out, size_t n, const git_oid* id), (out, n, id))               \
  X(void, git_reference_free, (git_reference* ref), (ref))                                      \
  X(void, git_reference_iterator_free, (git_reference_iterator* iter), (iter))                  \
  X(int, git_reference_iterator_new,                                                            \
    (git_reference_iterator** out, git_repository* repo), (out, repo))                          \
  X(int, git_reference_lookup,                                                                  \
    (git_reference** out, git_repository* repo, const char* name), (out, repo, name))           \
  X(int, git_reference_name_to_id,                                                              \
    (git_oid* out, git_repository* repo, const char* name), (out, repo, name))                  \
  X(int, git_reference_next, (git_reference** out, git_reference_iterator* iter), (out, iter))  \
  X(int, git_reference_peel,                                                                    \
    (git_object** out, const git_reference* ref, git_object_t type), (out, ref, type))          \
  X(const char*, git_reference_shorthand, (const git_reference* ref), (ref))                    \
  X(const git_oid*, git_reference_target, (const git_reference* ref), (ref))                    \
  X(const git_reflog_entry*, git_reflog_entry_byindex,                                          \
    (const git_reflog* reflog, size_t idx), (reflog, idx))                                      \
  X(const git_signature*, git_reflog_entry_committer, (const git_reflog_entry* entry), (entry)) \
  X(const git_oid*, git_reflog_entry_id_new, (const git_reflog_entry* entry), (entry))          \
  X(const git_oid*, git_reflog_entry_id_old, (const git_reflog_entry* entry), (entry))          \
  X(const char*, git_reflog_entry_message, (const git_reflog_entry* entry), (entry))            \
  X(size_t, git_reflog_entrycount, (git_reflog* reflog), (reflog))                              \
  X(void, git_reflog_free, (git_reflog* reflog), (reflog))                                      \
  X(int, git_reflog_read,                                                                       \
    (git_reflog** out, git_repository* repo, const char* name), (out, repo, name))              \
  X(const char*, git_repository_commondir, (const git_repository* repo), (repo))                \
  X(int, git_repository_discover,                                                               \
    (git_buf* out, const char* start_path, int across_fs, const char* ceiling_dirs),            \
    (out, start_path, across_fs, ceiling_dirs))                                                 \
  X(void, git_repository_free, (git_repository* repo), (repo))                                  \
  X(int, git_repository_head, (git_reference** out, git_repository* repo), (out, repo))         \
  X(int, git_repository_is_bare, (const git_repository* repo), (repo))                          \
  X(int, git_repository_open, (git_repository** out, const char* path), (out, path))            \
  X(int, git_repository_open_ext,                                                               \
    (git_repository** out, const char* path, unsigned int flags, const char* ceiling_dirs),     \
    (out, path, flags, ceiling_dirs))                                                           \
  X(const char*, git_repository_path, (const git_repository* repo), (repo))                     \
  X(void, git_revwalk_free, (git_revwalk* walk), (walk))                                        \
  X(int, git_revwalk_hide, (git_revwalk* walk, const git_oid* commit_id), (walk, commit_id))    \
  X(int, git_revwalk_new, (git_revwalk** out, git_repository* repo), (out, repo))               \
  X(int, git_revwalk_next, (git_oid* out, git_revwalk* walk), (out, walk))                      \
  X(int, git_revwalk_push, (git_revwalk* walk, const git_oid* id), (walk, id))                  \
  X(int, git_revwalk_push_head, (git_revwalk* walk), (walk))                                    \
  X(int, git_revwalk_sorting, (git_revwalk* walk, unsigned int sort_mode), (walk, sort_mode))

namespace tavrin::store {

namespace {

#define TAVRIN_LIBGIT2_ENTRY(ret, name, params, args) TAVRIN_FUNCTION_ENTRY(name)
#define TAVRIN_LIBGIT2_BIND(ret, name, params, args) TAVRIN_BIND_FUNCTION(name)

struct Libgit2 {
  TAVRIN_LIBGIT2_FUNCTIONS(TAVRIN_LIBGIT2_ENTRY)
  TAVRIN_FUNCTION_ENTRY(git_libgit2_opts)
};

Result<Libgit2> load_libgit2() {
  platform::SharedLibrary library = TRY(platform::SharedLibrary::open(TAVRIN_LIBGIT2_SONAME));
  Libgit2 table;
  TAVRIN_LIBGIT2_FUNCTIONS(TAVRIN_LIBGIT2_BIND)
  TAVRIN_BIND_FUNCTION(git_libgit2_opts)
  return table;
}

const Libgit2& libgit2() {
  static const Result<Libgit2> table = load_libgit2();
  if (!table) {
    std::fprintf(stderr, "tavrin: error while loading shared libraries: %s\n",
                 table.error().message().c_str());
    std::_Exit(127);
  }
  return *table;
}

}  // namespace

}  // namespace tavrin::store

#define TAVRIN_LIBGIT2_FORWARD(ret, name, params, args) \
  extern "C" ret name params { return ::tavrin::store::libgit2().name args; }

TAVRIN_LIBGIT2_FUNCTIONS(TAVRIN_LIBGIT2_FORWARD)

// git_libgit2_opts takes its arguments after the option as C varargs, which cannot be
// passed on whole: the options the program uses are forwarded one by one, any other
// is refused as libgit2 refuses an option it does not know.
extern "C" int git_libgit2_opts(int option, ...) {
  const auto& git = ::tavrin::store::libgit2();
  va_list args;
  va_start(args, option);
  int result = -1;
  if (option == GIT_OPT_GET_SEARCH_PATH) {
    const int level = va_arg(args, int);
    git_buf* out = va_arg(args, git_buf*);
    result = git.git_libgit2_opts(option, level, out);
  } else if (option == GIT_OPT_SET_SEARCH_PATH) {
    const int level = va_arg(args, int);
    const char* path = va_arg(args, const char*);
    result = git.git_libgit2_opts(option, level, path);
  } else {
    git.git_error_set_str(GIT_ERROR_INVALID, "option not forwarded by this program");
  }
  va_end(args);
  return result;
}
