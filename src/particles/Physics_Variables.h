// The phy_ builtin instance variables: an instance's body seen in pixels and
// degrees, and the contact points of the Collision event being run. Getters
// and setters have the builtin-variable table's signatures;
// Physics_RegisterVariables appends their rows.
#pragma once

void Physics_RegisterVariables();
