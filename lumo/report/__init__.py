"""What an analysis says: ``report.md`` (:mod:`.markdown`) and the offline
``report.html`` (:mod:`.html`, its template in ``templates/``)."""
