// The sandbox and tool plumbing the exactly-once test is built from.
#pragma once
