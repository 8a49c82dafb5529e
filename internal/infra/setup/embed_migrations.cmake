# Writes OUT, a C++ source holding every migration of MIGRATIONS_DIR
# (NNNN_name.sql, in order of NNNN) as BuiltInMigrations(), so that the
# binary carries its schema and needs no file at run time.
#
#   cmake -DMIGRATIONS_DIR=... -DOUT=... -P embed_migrations.cmake
cmake_minimum_required(VERSION 3.25)

file(GLOB files RELATIVE "${MIGRATIONS_DIR}" "${MIGRATIONS_DIR}/*.sql")
list(SORT files)
set(entries "")
set(last 0)
foreach(f IN LISTS files)
  if(NOT f MATCHES "^([0-9][0-9][0-9][0-9])_([a-z0-9_]+)\\.sql$")
    message(FATAL_ERROR "${f}: a migration is named NNNN_name.sql "
      "(four digits, then lower-case letters, digits and _)")
  endif()
  set(number "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  math(EXPR version "1${number} - 10000")
  math(EXPR want "${last} + 1")
  if(NOT version EQUAL want)
    message(FATAL_ERROR "${f}: migration ${want} expected next")
  endif()
  set(last ${version})
  file(READ "${MIGRATIONS_DIR}/${f}" sql)
  if(sql MATCHES "\\)migration_sql\"")
    message(FATAL_ERROR "${f} holds the text that ends its quotation")
  endif()
  string(APPEND entries
    "    {${version}, \"${name}\", R\"migration_sql(${sql})migration_sql\"},\n")
endforeach()

set(text "// Written by embed_migrations.cmake from db/migrations: do not edit.
#include \"internal/infra/setup/migrate.h\"

namespace setup {
namespace {

constexpr Migration kBuiltIn[] = {
${entries}};

}  // namespace

std::span<const Migration> BuiltInMigrations() { return kBuiltIn; }

}  // namespace setup
")
# Left alone when unchanged, so that nothing is compiled again.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
