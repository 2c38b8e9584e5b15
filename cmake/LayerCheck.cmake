# Include layers: every library and program of the product (not the tests and benchmarks) is
# checked before it compiles by cmake/check_layers.py, which refuses an include of a header that
# belongs to a target it does not link. A target declares what it builds on with
# target_link_libraries and nothing else; new folders are picked up by themselves.

function(_corvane_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _corvane_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(corvane_enforce_layers)
  _corvane_collect_targets(${CMAKE_SOURCE_DIR} all)
  set(map "root\t${CMAKE_SOURCE_DIR}\ngenerated\t${CMAKE_BINARY_DIR}/generated\n")
  set(checked)
  foreach(t ${all})
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    if(rel MATCHES "^(tests|bench)(/|$)")
      continue()
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      # A header-only library owns the folder it is defined in.
      get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
      if(NOT iface)
        set(iface)
      endif()
      string(REPLACE ";" "\t" iface_t "${iface}")
      string(APPEND map "target\t${t}\t${type}\nfolder\t${t}\t${dir}\niface\t${t}\t${iface_t}\n")
      continue()
    endif()
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    set(abs)
    foreach(s ${sources})
      if(s MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE p)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${p} in_build)
      if(NOT in_build)
        list(APPEND abs ${p})
      endif()
    endforeach()
    get_target_property(link ${t} LINK_LIBRARIES)
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(NOT link)
      set(link)
    endif()
    if(NOT iface)
      set(iface)
    endif()
    string(REPLACE ";" "\t" abs_t "${abs}")
    string(REPLACE ";" "\t" link_t "${link}")
    string(REPLACE ";" "\t" iface_t "${iface}")
    string(APPEND map "target\t${t}\t${type}\nsources\t${t}\t${abs_t}\nlink\t${t}\t${link_t}\n"
                      "iface\t${t}\t${iface_t}\n")
    if(abs)
      list(APPEND checked ${t})
    endif()
  endforeach()

  set(out ${CMAKE_BINARY_DIR}/layers)
  file(MAKE_DIRECTORY ${out})
  # Rewritten only when it changes, so that a new configure does not re-run every check.
  file(WRITE ${out}/targets.map.new "${map}")
  configure_file(${out}/targets.map.new ${out}/targets.map COPYONLY)
  foreach(t ${checked})
    add_custom_command(
      OUTPUT ${out}/${t}.ok
      COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/check_layers.py
              ${out}/targets.map ${t} ${out}/${t}.ok ${out}/${t}.d
      DEPENDS ${CMAKE_SOURCE_DIR}/cmake/check_layers.py ${out}/targets.map
      DEPFILE ${out}/${t}.d
      COMMENT "Checking the includes of ${t}"
      VERBATIM)
    add_custom_target(${t}_layers DEPENDS ${out}/${t}.ok)
    add_dependencies(${t} ${t}_layers)
  endforeach()
endfunction()
