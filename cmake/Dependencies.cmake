find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(date REQUIRED)
# Time zones come from the system's zoneinfo (/usr/share/zoneinfo on Debian and
# on the Mac): a date-tz built without it would look for a downloaded IANA
# database instead.
get_target_property(VELMO_DATE_TZ_DEFS date::date-tz INTERFACE_COMPILE_DEFINITIONS)
if(NOT VELMO_DATE_TZ_DEFS MATCHES "USE_OS_TZDB=1")
  message(FATAL_ERROR "date-tz must read the system's zoneinfo (built with USE_SYSTEM_TZ_DB=ON, "
                      "defining USE_OS_TZDB=1); found: ${VELMO_DATE_TZ_DEFS}")
endif()
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Internationalised names to their ASCII form (UTS #46 mapping, then punycode).
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
if(VELMO_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELMO_BENCH)
  find_package(benchmark REQUIRED)
endif()
