# The rigid-body library under the room physics worlds: only its headers and
# definitions here, the library is opened on the first physics call
# (src/core/OptionalBox2d).
find_package(box2d REQUIRED)
target_compile_definitions(kestrelon_rt PUBLIC $<TARGET_PROPERTY:box2d::box2d,INTERFACE_COMPILE_DEFINITIONS>)
target_include_directories(kestrelon_rt SYSTEM PUBLIC $<TARGET_PROPERTY:box2d::box2d,INTERFACE_INCLUDE_DIRECTORIES>)
