-- Pipelining: every write carries DEPTH requests (first script argument, default 16) and wrk
-- waits for all their replies before the next write; each reply counts as a request.
local depth = 16
local batch

init = function(args)
    depth = tonumber(args[1]) or depth
    local requests = {}
    for i = 1, depth do
        requests[i] = wrk.format(nil, nil)
    end
    batch = table.concat(requests)
end

request = function()
    return batch
end
