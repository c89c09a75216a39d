# An installer program built with the build settings as they stand where this is called: the
# release build, and the builds of the tests and the benchmarks, which set their own in a block.
function(installer_executable target)
    configure_file(${PROJECT_SOURCE_DIR}/app/build_settings.h.in
        ${CMAKE_CURRENT_BINARY_DIR}/generated/build_settings.h @ONLY)
    add_executable(${target} ${PROJECT_SOURCE_DIR}/app/main.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
    target_link_libraries(${target} PRIVATE installer_core installer_platform_linux)
    installer_warnings(${target})
endfunction()
