; The demo's code: balls that bounce off the room edges and a player moved
; with the arrow keys (keyboard events), followed by the room's view; balls
; made with Space that vanish when their alarm rings; a second room; the
; caption with the number of balls; collecting balls, the energy bar, the
; stone column balls bounce off, and a rotated sprite.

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

; The player's energy is the game's health: half full at the start.
.code player_create
    push.i.e 50
    pop.v.i builtin.health
.end

; The player, then its energy bar just above it: red when empty, green when
; full, on black with a border.
.code player_draw
    call.i draw_self 0
    popz.v
    push.i 1
    conv.i.v
    push.i 1
    conv.i.v
    push.i 0
    conv.i.v
    push.i 65280
    conv.i.v
    push.i 255
    conv.i.v
    push.i 0
    conv.i.v
    push.v builtin.health
    push.v self.y
    push.i.e 12
    sub.i.v
    push.v self.x
    push.i.e 12
    add.i.v
    push.v self.y
    push.i.e 16
    sub.i.v
    push.v self.x
    push.i.e 12
    sub.i.v
    call.i draw_healthbar 11
    popz.v
.end

; A ball the player touches is collected: ten more energy, and it is gone.
; A ball just thrown (less than 10 steps old: its alarm still above 110) is
; not caught at once.
.code ball_collected
    push.i 0
    conv.i.v
    call.i alarm_get 1
    push.i.e 110
    set.i.v lt
    bf young
    push.v builtin.health
    push.i.e 10
    add.i.v
    pop.v.v builtin.health
    call.i instance_destroy 0
    popz.v
young:
.end

; A ball that runs into the stone column (it is solid, so the ball is back
; where it was) bounces off it.
.code ball_bounce
    .call move_bounce_solid false
    popz.v
.end

; The player walking into the column is knocked 8 pixels back from it.
.code player_wall
    push.v self.x
    push.v other.x
    sub.v.v
    call.i sign 1
    push.i.e 8
    mul.i.v
    push.v self.x
    add.v.v
    pop.v.v self.x
.end

; The player's sprite twice its size, turned 45 degrees, in the sky.
.code ctl_draw
    .call draw_sprite_ext 1 0 280 40 2 2 45 16777215 1
    popz.v
.end

; Over the view: the title in the game's TrueType font, the keys in the
; built-in font, both with a shadow.
.code ctl_gui
    .call draw_set_font 0
    popz.v
    .call draw_set_colour 0
    popz.v
    .call draw_text 9 7 "Kestrelon demo"
    popz.v
    .call draw_set_colour 16777215
    popz.v
    .call draw_text 8 6 "Kestrelon demo"
    popz.v
    .call draw_set_font -1
    popz.v
    .call draw_set_halign 2
    popz.v
    .call draw_set_valign 2
    popz.v
    .call draw_text_colour 312 232 "Arrows move, Space throws a ball" 16777215 16777215 65535 65535 1
    popz.v
    .call draw_set_halign 0
    popz.v
    .call draw_set_valign 0
    popz.v
.end
