# db/schema.sql is every migration of db/migrations, in order of its number,
# joined for those who apply the SQL by hand. This script checks that they
# agree, or with -DWRITE=ON writes db/schema.sql anew:
#
#   cmake -P db/schema.cmake             fails when db/schema.sql differs
#   cmake -DWRITE=ON -P db/schema.cmake  rewrites db/schema.sql
cmake_minimum_required(VERSION 3.25)

get_filename_component(db_dir "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
file(GLOB migrations RELATIVE "${db_dir}/migrations"
  "${db_dir}/migrations/[0-9][0-9][0-9][0-9]_*.sql")
list(SORT migrations)

set(joined "-- Every migration of db/migrations, in order, in one file for applying by\n")
string(APPEND joined "-- hand (psql -v ON_ERROR_STOP=1 -f schema.sql). Each one is safe to apply\n")
string(APPEND joined "-- again, and so is this file. Written by db/schema.cmake: edit the\n")
string(APPEND joined "-- migrations, then run cmake -DWRITE=ON -P db/schema.cmake.\n")
foreach(m IN LISTS migrations)
  file(READ "${db_dir}/migrations/${m}" body)
  string(APPEND joined "\n-- migrations/${m}\n${body}")
endforeach()

if(WRITE)
  file(WRITE "${db_dir}/schema.sql" "${joined}")
  message(STATUS "wrote db/schema.sql from ${migrations}")
  return()
endif()
file(READ "${db_dir}/schema.sql" current)
if(NOT current STREQUAL joined)
  message(FATAL_ERROR "db/schema.sql is not the migrations of db/migrations "
    "joined in order; run: cmake -DWRITE=ON -P db/schema.cmake")
endif()
message(STATUS "db/schema.sql joins ${migrations}")
