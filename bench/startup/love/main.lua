-- The peer's tiny game: one sprite-sized rectangle drawn; the first frame
-- prints the marker and ends the program.
function love.draw()
  love.graphics.rectangle("fill", 10, 10, 16, 16)
  print("first frame")
  love.event.quit()
end
