; The demo's code: balls that bounce off the room edges and a player moved
; with the arrow keys (keyboard events), followed by the room's view.

.code ball_create
    push.i.e 3
    pop.v.i self.hspeed
    push.i.e 2
    pop.v.i self.vspeed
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
