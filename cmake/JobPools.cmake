# Compile and link jobs run in one Ninja pool whose size follows the memory there is, not only the
# cores: a sanitizer build's batched units take up to 4 GB each, and on a machine with fewer
# gigabytes per core (or something else running) one job per core runs it out of memory.
#
# At every configure (scripts/build configures before it builds, so at the start of each build)
# the available memory is read: MemAvailable, or less when a cgroup's memory limit (v2
# memory.max, v1 memory.limit_in_bytes, of this process's group or any above it) leaves less room
# than that. NIMBOLUX_MEMORY_RESERVE_MB of it is kept for what runs beside the build (scripts/test
# builds the thread-sanitizer and fuzz builds while the sanitizer tests run). The pool then takes
# as many jobs as the largest units' peaks fit in: the units of this kind of build, largest first
# (a worst case where the largest units all compile at once), capped by the core count.
#
# The peaks, in MB, are measured: a cold build with scripts/unit-peaks as its compiler and linker
# launcher records each unit's maximum resident size (see that script). Beyond the list, a unit is
# taken to need the list's last figure. Measured with GCC 12 / clang 14 on Debian 12, in batches of
# 16 files (NIMBOLUX_UNITY_BATCH=16) and of all a target's files (0, used on fewer than six cores;
# the relay layer stays in batches of 8, relay/CMakeLists.txt); the figures of batches of 0 are the
# measured peaks and a tenth:
#   address + undefined sanitizers, -O0 -g1, batches of 16: the relay layer's batches 3.7 and 2.0 GB,
#     the test relay 2.7, the relay tests 2.5 and 2.3, the desktop layer 2.0, the protocol tests 1.8,
#     ...; links (gold) up to 1.8. Batches of 0: the relay layer's largest batch 3.7, the relay tests
#     3.3, the desktop layer 2.5, the protocol tests 2.3, the desktop tests 2.2, ...
#   -O1 (what ships and measures), batches of 0: the relay layer's largest batch 2.0, the test relay
#     1.7, desktop 1.6, ...
#   thread sanitizer (concurrency tests only), batches of 0: protocol 1.5, cli 1.2, workspace 0.7, ...
#   clang fuzz build, batches of 0: the protocol layer 1.4, ...
#   the file-by-file build (-O2 -g, not batched): the test relay 3.5 GB, the relay layer's transport
#     3.1, its session runner 1.5, output task 1.3, the transport tests 1.2, ...
set(NIMBOLUX_MEMORY_RESERVE_MB 0 CACHE STRING "Memory (MB) the build leaves for what runs beside it")
set(NIMBOLUX_JOBS "" CACHE STRING "Size of the compile and link pool (empty: from the available memory)")

# nimbolux_available_memory_mb(OUT): MemAvailable, or the room a cgroup limit leaves if smaller.
function(nimbolux_available_memory_mb OUT)
  set(_mb "")
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo _line REGEX "^MemAvailable:")
    if(_line MATCHES "([0-9]+) kB")
      math(EXPR _mb "${CMAKE_MATCH_1} / 1024")
    endif()
  endif()
  if(EXISTS /proc/self/cgroup)
    file(STRINGS /proc/self/cgroup _groups)
    foreach(_group IN LISTS _groups)
      set(_root "")
      if(_group MATCHES "^0::(.*)$")
        set(_path "${CMAKE_MATCH_1}")
        foreach(_candidate /sys/fs/cgroup /sys/fs/cgroup/unified)
          if(EXISTS ${_candidate}/cgroup.controllers)
            set(_root ${_candidate})
            break()
          endif()
        endforeach()
        set(_limit_file memory.max)
        set(_usage_file memory.current)
        set(_cache_keys "inactive_file;active_file")
      elseif(_group MATCHES "^[0-9]+:([^:]*,)?memory(,[^:]*)?:(.*)$")
        set(_path "${CMAKE_MATCH_3}")
        set(_root /sys/fs/cgroup/memory)
        set(_limit_file memory.limit_in_bytes)
        set(_usage_file memory.usage_in_bytes)
        set(_cache_keys "total_inactive_file;total_active_file")
      endif()
      if(NOT _root)
        continue()
      endif()
      # This group and every group above it: the smallest room left wins.
      while(TRUE)
        set(_dir "${_root}${_path}")
        if(EXISTS "${_dir}/${_limit_file}" AND EXISTS "${_dir}/${_usage_file}")
          file(STRINGS "${_dir}/${_limit_file}" _limit LIMIT_COUNT 1)
          file(STRINGS "${_dir}/${_usage_file}" _usage LIMIT_COUNT 1)
          # v1 writes "no limit" as a number near 2^63: more digits than any real limit here.
          string(LENGTH "${_limit}" _digits)
          if(_limit MATCHES "^[0-9]+$" AND _digits LESS 16 AND _usage MATCHES "^[0-9]+$")
            # The page cache counts in the group's usage but is given back under pressure, as
            # MemAvailable counts it: the inactive part whole, the active part half.
            set(_cache_kb 0)
            if(EXISTS "${_dir}/memory.stat")
              file(STRINGS "${_dir}/memory.stat" _stat)
              foreach(_entry IN LISTS _stat)
                if(_entry MATCHES "^([a-z_]+) ([0-9]+)$")
                  list(GET _cache_keys 0 _inactive)
                  list(GET _cache_keys 1 _active)
                  # Kilobytes, so that the sums stay within CMake's 64-bit arithmetic.
                  if(CMAKE_MATCH_1 STREQUAL _inactive)
                    math(EXPR _cache_kb "${_cache_kb} + ${CMAKE_MATCH_2} / 1024")
                  elseif(CMAKE_MATCH_1 STREQUAL _active)
                    math(EXPR _cache_kb "${_cache_kb} + ${CMAKE_MATCH_2} / 2048")
                  endif()
                endif()
              endforeach()
            endif()
            math(EXPR _room "(${_limit} / 1024 - ${_usage} / 1024 + ${_cache_kb}) / 1024")
            if(_room LESS 0)
              set(_room 0)
            endif()
            if(_mb STREQUAL "" OR _room LESS _mb)
              set(_mb ${_room})
            endif()
          endif()
        endif()
        if(_path STREQUAL "/" OR _path STREQUAL "")
          break()
        endif()
        get_filename_component(_path "${_path}" DIRECTORY)
      endwhile()
    endforeach()
  endif()
  set(${OUT} "${_mb}" PARENT_SCOPE)
endfunction()

# The measured peaks (MB, largest first) of this kind of build.
function(nimbolux_unit_peaks_mb OUT)
  set(_whole FALSE)
  if(NIMBOLUX_UNITY AND NIMBOLUX_UNITY_BATCH EQUAL 0)
    set(_whole TRUE)
  endif()
  if(NIMBOLUX_SANITIZE)
    if(_whole)
      set(_peaks 4150 3600 2750 2500 2500 2200 2050 1900 1850 1800 1800 1750 1700 1650 1600 1550)
    else()
      set(_peaks 3750 2550 2350 2050 2000 1850 1650 1650 1550 1550 1500 1400 1300 1100 1100 1100)
    endif()
    if(NOT NIMBOLUX_TEST_RELAY_PROGRAM)
      list(APPEND _peaks 2750)  # the test relay (one file), unless the build takes another build's
    endif()
  elseif(NIMBOLUX_TSAN)
    if(_whole)
      set(_peaks 1700 1300 800 750 750 600 500 450 400 400)
    else()
      set(_peaks 1100 850 800 700 650 650 650 550 450 400 400 400 350 350 350 300)
    endif()
  elseif(NIMBOLUX_FUZZ)
    if(_whole)
      set(_peaks 1550 750 450 350 300 300 250)
    else()
      set(_peaks 1000 800 600 400 350 350 300 300 250 250 250 250 250 250 250 250)
    endif()
  elseif(NIMBOLUX_UNITY)
    if(_whole)
      set(_peaks 2250 1850 1800 1450 1350 1250 1150 1150 1100 1050 1050 1000 950 750 650 600)
    else()
      set(_peaks 2300 1700 1600 1250 950 950 900 900 700 700 700 650 650 650 550 550)
    endif()
  else()
    set(_peaks 3500 3100 1500 1300 1300 1200 1200 1000)
  endif()
  list(SORT _peaks COMPARE NATURAL ORDER DESCENDING)
  set(${OUT} ${_peaks} PARENT_SCOPE)
endfunction()

# nimbolux_job_pools(): defines the pool and puts every compile and link job in it.
function(nimbolux_job_pools)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    return()
  endif()
  cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
  # The cores this process may run on (taskset, a container's cpuset), as nproc counts them.
  execute_process(COMMAND nproc OUTPUT_VARIABLE _nproc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_nproc MATCHES "^[0-9]+$" AND _nproc LESS _cores)
    set(_cores ${_nproc})
  endif()
  if(NIMBOLUX_JOBS)
    set(_jobs ${NIMBOLUX_JOBS})
    set(_why "set by NIMBOLUX_JOBS")
  else()
    nimbolux_available_memory_mb(_available)
    if(_available STREQUAL "")
      set(_jobs ${_cores})
      set(_why "available memory unknown")
    else()
      math(EXPR _room "${_available} - ${NIMBOLUX_MEMORY_RESERVE_MB}")
      nimbolux_unit_peaks_mb(_peaks)
      set(_jobs 0)
      set(_taken 0)
      set(_peak 0)
      while(_jobs LESS _cores)
        list(LENGTH _peaks _count)
        if(_jobs LESS _count)
          list(GET _peaks ${_jobs} _peak)
        endif()
        math(EXPR _next "${_taken} + ${_peak}")
        if(_next GREATER _room)
          break()
        endif()
        set(_taken ${_next})
        math(EXPR _jobs "${_jobs} + 1")
      endwhile()
      set(_why "${_available} MB available, ${NIMBOLUX_MEMORY_RESERVE_MB} MB kept aside, ${_cores} cores; the ${_jobs} largest units need ${_taken} MB")
      if(_jobs LESS 1)
        set(_jobs 1)  # the build still runs, one unit at a time
        list(GET _peaks 0 _largest)
        set(_why "${_available} MB available, ${NIMBOLUX_MEMORY_RESERVE_MB} MB kept aside, ${_cores} cores; the largest unit needs ${_largest} MB")
      endif()
    endif()
  endif()
  message(STATUS "Compile and link jobs at once: ${_jobs} (${_why})")
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS nimbolux_jobs=${_jobs})
  set(CMAKE_JOB_POOL_COMPILE nimbolux_jobs PARENT_SCOPE)
  set(CMAKE_JOB_POOL_LINK nimbolux_jobs PARENT_SCOPE)
  set(CMAKE_JOB_POOL_PRECOMPILE_HEADER nimbolux_jobs PARENT_SCOPE)
endfunction()
