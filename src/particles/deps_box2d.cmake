# The rigid-body library under the room physics worlds.
find_package(box2d REQUIRED)
target_link_libraries(kestrelon_rt PUBLIC box2d::box2d)
