-- The timing peer of the particle bench: 100,000 live particles of a 64 x 64
-- white disc drawn at 0.15 scale, spread uniformly over the 640 x 480
-- window, updated and drawn every frame. Prints "ft <microseconds>" for
-- each frame after the first, then quits after FRAMES frames.
local FRAMES = tonumber(os.getenv("KN_PEER_FRAMES") or "200")
local ps, last, frames = nil, nil, 0
local times = {}

function love.load()
    local img = love.image.newImageData(64, 64)
    img:mapPixel(function(x, y)
        local dx, dy = x - 31.5, y - 31.5
        return 1, 1, 1, (dx * dx + dy * dy <= 32 * 32) and 1 or 0
    end)
    local tex = love.graphics.newImage(img)
    ps = love.graphics.newParticleSystem(tex, 100000)
    ps:setParticleLifetime(1000000)
    ps:setEmissionRate(0)
    ps:setSizes(0.15)
    ps:setSpeed(0, 0)
    ps:setColors(1, 0.5, 0.25, 1)
    ps:setPosition(320, 240)
    ps:setEmissionArea("uniform", 320, 240)
    ps:emit(100000)
end

function love.update(dt)
    ps:update(dt)
    local now = love.timer.getTime()
    if last then times[#times + 1] = now - last end
    last = now
    frames = frames + 1
    if frames > FRAMES then
        for _, t in ipairs(times) do print(string.format("ft %d", math.floor(t * 1e6))) end
        print("count " .. ps:getCount())
        love.event.quit()
    end
end

function love.draw()
    love.graphics.draw(ps)
end
