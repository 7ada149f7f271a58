# find_package(Vesk) gives Vesk::vesk to embed the interpreter, and vesk_add_extension to extend it.

include(${CMAKE_CURRENT_LIST_DIR}/VeskTargets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/VeskExtension.cmake)
