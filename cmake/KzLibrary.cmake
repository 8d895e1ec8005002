# kz_glob_library(name DIR dir [LIBS ...] [PRIVATE_LIBS ...] [EXCLUDE ...]): a
# static library of every .cpp/.h in DIR (main.cpp and the EXCLUDE file names
# excluded: the main files of executables), public include path DIR.
# LIBS are the libraries its headers expose, so users get them too;
# PRIVATE_LIBS are those only its sources use, whose headers its users cannot
# reach through it.
function(kz_glob_library name)
  cmake_parse_arguments(L "" "DIR" "LIBS;PRIVATE_LIBS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${L_DIR}/*.cpp ${L_DIR}/*.h)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(excluded ${L_EXCLUDE})
    list(REMOVE_ITEM srcs ${L_DIR}/${excluded})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${L_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${L_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()
