.code draw_first
    .call draw_rectangle 10 10 26 26 0
    popz.v
    push.s "first frame"
    conv.s.v
    call.i $PRINT 1
    popz.v
    .call game_end 0
    popz.v
.end
