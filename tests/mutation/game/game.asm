.code knl_Script_twice args=1 script
    push.v arg.argument0
    push.i.e 2
    mul.i.v
    ret.v
.end
.code c_init
    push.i.e 21
    conv.i.v
    call.i twice 1
    pop.v.v global.total
.end
.code c_end
    push.s "out|end code\n"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.s "out|total="
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.v global.total
    call.i $PRINT 1
    popz.v
    push.s "\n"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.s "out|room="
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call room_get_name 0
    call.i $PRINT 1
    popz.v
    push.s "\n"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.s "out|second room="
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call room_exists 1
    call.i $PRINT 1
    popz.v
    push.s "\n"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.s "out|greeting="
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call extension_get_option_value "Ext" "Greeting"
    call.i $PRINT 1
    popz.v
    push.s "\n"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.s "out|sprite="
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call sprite_get_width 0
    call.i $PRINT 1
    popz.v
    push.s "\n"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.s "out|object="
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call object_get_name 1
    call.i $PRINT 1
    popz.v
    push.s "\n"
    conv.s.v
    call.i $PRINT 1
    popz.v
    push.s "out|script="
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call script_get_name 100000
    call.i $PRINT 1
    popz.v
    push.s "\n"
    conv.s.v
    call.i $PRINT 1
    popz.v
.end
.code c_create
    push.i.e 0
    conv.i.v
    pop.v.v self.n
    .call draw_set_font 0
    popz.v
    .call string_width "AB\nBZ"
    popz.v
    .call draw_text 0 0 "AB Z"
    popz.v
.end
.code c_step
    push.v self.n
    push.i.e 1
    add.i.v
    pop.v.v self.n
    push.v self.n
    push.i.e 3
    set.i.v lt
    bt more
    call.i game_end 0
    popz.v
more:
.end
.code c_alarm
    push.i.e 1
    pop.v.i self.alarmed
.end
.code c_bump
    push.i.e 1
    pop.v.i self.bumped
.end
.code c_room
    push.i.e 1
    pop.v.i self.roomed
.end
.code c_inst
    push.i.e 2
    pop.v.i self.made
.end
