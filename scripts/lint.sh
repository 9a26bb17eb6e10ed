#!/usr/bin/env bash
# Checks every C++ file of the tree: the layout of .clang-format and the naming convention of
# .clang-tidy (readability-identifier-naming), with clang 19, whose clang-tidy reads libstdc++ 12.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mapfile -t files < <(git ls-files -co --exclude-standard -- 'cmd/*' 'internal/*' 'test/*' |
  grep -E '\.(cc|h)$' | while read -r f; do [ -f "$f" ] && echo "$f"; done)

clang-format-19 --dry-run -Werror "${files[@]}"

# A configured tree (nothing built) gives clang-tidy every file's flags.
mkdir -p build
cmake -S . -B build/lint -G Ninja -DCMAKE_BUILD_TYPE=Debug > build/lint.configure.log 2>&1 ||
  { cat build/lint.configure.log; exit 1; }
run-clang-tidy-19 -p build/lint -quiet -j "$(nproc)" -checks='-*,readability-identifier-naming' \
  -warnings-as-errors='readability-identifier-naming' -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
  "$(pwd)/(cmd|internal|test)/" > build/lint.tidy.log 2>&1 ||
  { grep -E 'warning:|error:' build/lint.tidy.log | sort -u; exit 1; }
echo "lint: format and naming clean in ${#files[@]} files"

# No throwing asio overload anywhere: an asio call whose body can throw asio's system_error (a
# socket call without its error_code argument, make_address of text, an async operation awaited
# with plain use_awaitable) is refused; the error_code forms, as_tuple and redirect_error are the
# ones to use. Timer and io_context calls are left alone: their services never report an error,
# and asio offers them no error_code form that is not deprecated.
asio_lib='hasAncestor(namespaceDecl(hasName("::asio")))'
throws='hasDescendant(callExpr(callee(functionDecl(hasName("::asio::detail::throw_error")))))'
exempt='anyOf(hasName("::asio::basic_waitable_timer"), hasName("::asio::io_context"))'
ours='unless(isExpansionInSystemHeader())'
throwing_call="callExpr($ours, callee(functionDecl($asio_lib, $throws,
  unless(cxxMethodDecl(ofClass(cxxRecordDecl($exempt))))))).bind(\"throwing\")"
throwing_construction="cxxConstructExpr($ours, hasDeclaration(cxxConstructorDecl($throws,
  unless(ofClass(cxxRecordDecl($exempt)))))).bind(\"throwing\")"
# Constructors that open, bind or assign (more than the executor given) throw as those calls do.
opening_construction="cxxConstructExpr($ours, hasArgument(1, expr(unless(cxxDefaultArgExpr()))),
  hasDeclaration(
  cxxConstructorDecl(ofClass(cxxRecordDecl(matchesName(
  \"^::asio::(basic_(datagram|stream|raw|seq_packet)_socket|basic_socket_acceptor|posix::basic_(stream_)?descriptor)$\"\
  )))))).bind(\"throwing\")"
# Inside a template a call whose arguments depend on it names its callee only by lookup.
not_throwing_with_token='hasAnyName("::asio::post", "::asio::dispatch", "::asio::defer",
  "::asio::co_spawn", "::asio::redirect_error", "::asio::experimental::as_tuple", "::asio::as_tuple")'
awaited_plainly="callExpr($ours, hasAnyArgument(expr(hasType(hasUnqualifiedDesugaredType(
  recordType(hasDeclaration(cxxRecordDecl(hasName(\"::asio::use_awaitable_t\")))))))),
  unless(callee(functionDecl($not_throwing_with_token))),
  unless(callee(unresolvedLookupExpr(hasAnyDeclaration(namedDecl($not_throwing_with_token)))))
  ).bind(\"throwing\")"
mapfile -t units < <(python3 -c 'import json, sys
for unit in json.load(open(sys.argv[1])): print(unit["file"])' build/lint/compile_commands.json |
  grep -E "^$(pwd)/(cmd|internal|test)/")
# A file clang-query cannot read would otherwise count as clean.
if ! printf '%s\n' "${units[@]}" | xargs -P 8 -n 6 clang-query-19 -p build/lint \
  --extra-arg=-DASIO_HAS_CO_AWAIT=1 --extra-arg=-Wno-unknown-warning-option \
  -c 'set output diag' -c "match $throwing_call" -c "match $throwing_construction" \
  -c "match $opening_construction" \
  -c "match $awaited_plainly" > build/lint.asio.out 2> build/lint.asio.err; then
  echo "lint: clang-query could not read every file:"
  grep -E 'error:' build/lint.asio.err | sort -u | head -20
  exit 1
fi
grep -E '^/.*: note: "throwing" binds here' build/lint.asio.out |
  sed -E "s|^$(pwd)/||; s|: note: .*||" | sort -u > build/lint.asio.log || true
if [ -s build/lint.asio.log ]; then
  echo "lint: throwing asio calls (use the error_code forms):"
  cat build/lint.asio.log
  exit 1
fi
echo "lint: no throwing asio call"
