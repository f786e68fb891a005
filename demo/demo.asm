; The demo's code: balls that bounce off the room edges and a player moved
; with the arrow keys (keyboard events), followed by the room's view; balls
; made with Space that vanish when their alarm rings; a second room; the
; caption with the number of balls.

.code ball_create
    push.i.e 3
    pop.v.i self.hspeed
    push.i.e 2
    pop.v.i self.vspeed
    push.i 120
    conv.i.v
    push.i 0
    conv.i.v
    call.i alarm_set 2
    popz.v
.end

; Bounce: turn a speed round when the ball is past an edge and still moving out.
.code ball_step
    push.v self.x
    push.i.e 8
    set.i.v lt
    bf right
    push.v self.hspeed
    push.i.e 0
    set.i.v lt
    bf right
    push.v self.hspeed
    neg.v
    pop.v.v self.hspeed
right:
    push.v self.x
    push.i.e 632
    set.i.v gt
    bf top
    push.v self.hspeed
    push.i.e 0
    set.i.v gt
    bf top
    push.v self.hspeed
    neg.v
    pop.v.v self.hspeed
top:
    push.v self.y
    push.i.e 8
    set.i.v lt
    bf bottom
    push.v self.vspeed
    push.i.e 0
    set.i.v lt
    bf bottom
    push.v self.vspeed
    neg.v
    pop.v.v self.vspeed
bottom:
    push.v self.y
    push.i.e 472
    set.i.v gt
    bf done
    push.v self.vspeed
    push.i.e 0
    set.i.v gt
    bf done
    push.v self.vspeed
    neg.v
    pop.v.v self.vspeed
done:
.end

.code key_left
    push.v self.x
    push.i.e 4
    sub.i.v
    pop.v.v self.x
.end

.code key_right
    push.v self.x
    push.i.e 4
    add.i.v
    pop.v.v self.x
.end

.code key_up
    push.v self.y
    push.i.e 4
    sub.i.v
    pop.v.v self.y
.end

.code key_down
    push.v self.y
    push.i.e 4
    add.i.v
    pop.v.v self.y
.end

; Space: a ball where the player stands, in front of the other instances.
.code key_space
    push.i 0
    conv.i.v
    push.i -10
    conv.i.v
    push.v self.y
    push.v self.x
    call.i instance_create_depth 4
    popz.v
.end

; Every ball lives two seconds: its alarm 0 rings after 120 steps.
.code ball_alarm
    call.i instance_destroy 0
    popz.v
.end

; Enter in the first room goes to the second; Enter there comes back.
.code key_enter
    push.i 1
    conv.i.v
    call.i room_goto 1
    popz.v
.end

.code key_back
    call.i room_goto_previous 0
    popz.v
.end

.code key_escape
    call.i game_end 0
    popz.v
.end

; The caption counts the balls of the room.
.code ctl_end_step
    push.s "Balls: "
    conv.s.v
    push.i 0
    conv.i.v
    call.i instance_number 1
    add.v.v mode=1
    pop.v.v builtin.room_caption
.end
