# An installation holds no absolute path: the launcher finds the library, and the library its modules, beside itself.

include(CMakePackageConfigHelpers)

install(TARGETS vesk_launcher RUNTIME DESTINATION bin)
install(TARGETS vesk vesk_headers EXPORT Vesk LIBRARY DESTINATION lib)
install(DIRECTORY include/vesk DESTINATION include)
install(DIRECTORY ${PROJECT_BINARY_DIR}/lib/vesk5 DESTINATION lib USE_SOURCE_PERMISSIONS)

write_basic_package_version_file(VeskConfigVersion.cmake COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(EXPORT Vesk NAMESPACE Vesk:: FILE VeskTargets.cmake DESTINATION lib/cmake/Vesk)
install(FILES cmake/VeskConfig.cmake cmake/VeskExtension.cmake ${PROJECT_BINARY_DIR}/VeskConfigVersion.cmake
    DESTINATION lib/cmake/Vesk)

get_target_property(compile_flags vesk_headers INTERFACE_COMPILE_OPTIONS)
get_target_property(link_flags vesk_headers INTERFACE_LINK_OPTIONS)
list(JOIN compile_flags " " compile_flags)
list(JOIN link_flags " " link_flags)
configure_file(cmake/vesk.pc.in vesk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vesk.pc DESTINATION lib/pkgconfig)
